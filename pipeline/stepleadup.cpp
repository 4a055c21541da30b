/*
 * Finds the pad where a decoder takes its input, and builds the segment event that replaces the
 * one arriving there, so that frames before a seek's target come out too.
 */
#include "pipeline/stepleadup.h"

#include <algorithm>
#include <cstring>

namespace {

// Longer than the longest GOP expected of a recorder.
constexpr guint64 leadUpReach = 60 * GST_SECOND;

bool isVideoDecoder(GstElement *element)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    const gchar *klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    // "Codec/Decoder/Video" matches, "Codec/Decoder/Audio" does not; an element without a factory
    // never does.
    return klass && std::strstr(klass, "Decoder") && std::strstr(klass, "Video");
}

} // namespace

GstPadPtr videoDecoderInput(GstElement *pipeline)
{
    GstPadPtr input;
    const GstIteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    while (!input && gst_iterator_next(elements.get(), &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        if (isVideoDecoder(element))
            input.reset(gst_element_get_static_pad(element, "sink"));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return input;
}

// The caller keeps its reference to segmentEvent and owns the event returned.
GstEvent *openedEarlier(GstEvent *segmentEvent)
{
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    if (segment->format != GST_FORMAT_TIME || segment->rate < 0 || !GST_CLOCK_TIME_IS_VALID(segment->start))
        return nullptr;
    GstSegment wide;
    gst_segment_copy_into(segment, &wide);
    // Start and time move back equally, which keeps each frame's stream time, and neither may pass
    // zero: start 100 s and time 20 s give a reach of 20 s, so 80 s and 0.
    const guint64 reach = std::min({leadUpReach, wide.start, wide.time});
    if (reach == 0)
        return nullptr;
    wide.start -= reach;
    wide.time -= reach;
    wide.position = wide.start;
    GstEvent *opened = gst_event_new_segment(&wide);
    gst_event_set_seqnum(opened, gst_event_get_seqnum(segmentEvent));
    return opened;
}
