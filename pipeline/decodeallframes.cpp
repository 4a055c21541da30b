/*
 * Puts a probe on the decoder's sink pad that swaps each segment event carrying the trick-mode
 * flag for a copy without it.
 */
#include "pipeline/decodeallframes.h"

#include "pipeline/gsthandles.h"

namespace {

GstPadProbeReturn clearTrickMode(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return GST_PAD_PROBE_OK;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (!(segment->flags & GST_SEGMENT_FLAG_TRICKMODE))
        return GST_PAD_PROBE_OK;

    // The parsed segment belongs to the event, so it is copied before the event is released.
    GstSegment kept;
    gst_segment_copy_into(segment, &kept);
    kept.flags = GstSegmentFlags(kept.flags & ~GST_SEGMENT_FLAG_TRICKMODE);
    GstEvent *replacement = gst_event_new_segment(&kept);
    // Keeps the new segment tied to the seek it came from.
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    // The probe's reference to the old event is dropped, and the replacement's passes to the pad.
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
}

} // namespace

void decodeEveryFrame(GstElement *decoder)
{
    const GstPadPtr pad(gst_element_get_static_pad(decoder, "sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, clearTrickMode, nullptr, nullptr);
}
