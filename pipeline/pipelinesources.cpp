/*
 * Walks the bin's source elements and calls visit on each, on the caller's thread, before
 * returning.
 */
#include "pipeline/pipelinesources.h"

#include "pipeline/gsthandles.h"

void forEachSource(GstElement *pipeline, const std::function<void(GstElement *source)> &visit)
{
    const GstIteratorPtr sources(gst_bin_iterate_sources(GST_BIN(pipeline)));
    // The visitor crosses GLib's untyped pointer by address, hence the const_cast; it is read back
    // as const.
    gst_iterator_foreach(
        sources.get(),
        [](const GValue *item, gpointer data) {
            (*static_cast<const std::function<void(GstElement *)> *>(data))(GST_ELEMENT(g_value_get_object(item)));
        },
        const_cast<std::function<void(GstElement *)> *>(&visit));
}
