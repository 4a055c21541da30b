/*
 * Prints a debugging snapshot: the state of each direct child of the current pipeline, then the
 * session's rate control and transport settings.
 */
#include "player/videoplayer.h"

#include <QDebug>

namespace {

void printElementState(const GValue *item)
{
    auto *element = GST_ELEMENT(g_value_get_object(item));
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // The timeout is in nanoseconds: an element in the middle of a change holds the walk up for
    // 0.1 ms at most, then shows its pending state.
    gst_element_get_state(element, &current, &pending, 100000);
    g_print("%s(%s), status = %s, pending = %s\n", g_type_name(G_VALUE_TYPE(item)), GST_ELEMENT_NAME(element),
            gst_element_state_get_name(current), gst_element_state_get_name(pending));
}

void printChildStates(GstBin *bin)
{
    const GstIteratorPtr iterator(gst_bin_iterate_elements(bin));
    GValue item = G_VALUE_INIT;
    bool walking = true;
    while (walking) {
        switch (gst_iterator_next(iterator.get(), &item)) {
        case GST_ITERATOR_OK:
            printElementState(&item);
            // Drops the reference to the element but keeps the value's type, ready for the next
            // one.
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            // The bin's children changed during the walk, which starts over: some may be printed
            // twice.
            gst_iterator_resync(iterator.get());
            break;
        case GST_ITERATOR_DONE:
        case GST_ITERATOR_ERROR:
            walking = false;
            break;
        }
    }
    g_value_unset(&item);
}

} // namespace

void VideoPlayer::debugSlot()
{
    qDebug() << "DEBUG";
    if (GstElement *pipeline = session->currentPipeline())
        printChildStates(GST_BIN(pipeline));
    qDebug() << "Rate-Control: " << session->rateControl();
    qDebug() << "Use TCP? " << session->tcp();
}
