/*
 * Strips npt-stop from the caps events that enter a jitterbuffer. A probe on the sink pad swaps a
 * caps event that bears the field for one without it and lets other events through. For a whole
 * RTSP source, the new-manager and new-jitterbuffer signals lead to each jitterbuffer as it is
 * made, so the hookup has to come before the manager exists.
 */
#include "pipeline/rangeend.h"

#include "pipeline/gsthandles.h"

namespace {

constexpr const char *rangeEndField = "npt-stop";

GstPadProbeReturn dropRangeEnd(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (gst_caps_get_size(caps) == 0 || !gst_structure_has_field(gst_caps_get_structure(caps, 0), rangeEndField))
        return GST_PAD_PROBE_OK;
    // The parsed caps still belong to the event and may be shared, so the field is removed from a
    // copy.
    GstCaps *trimmed = gst_caps_copy(caps);
    for (guint i = 0; i < gst_caps_get_size(trimmed); ++i)
        gst_structure_remove_field(gst_caps_get_structure(trimmed, i), rangeEndField);
    GstEvent *replacement = gst_event_new_caps(trimmed);
    gst_caps_unref(trimmed);
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    // Replacing the event passes its ownership to the probe, which drops the old reference; the
    // pad takes over the new one.
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
}

void onNewJitterbuffer(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer)
{
    ignoreRangeEnd(jitterbuffer);
}

void onNewManager(GstElement *, GstElement *manager, gpointer)
{
    // rtpbin; the fallback manager has no jitterbuffer.
    if (g_signal_lookup("new-jitterbuffer", G_OBJECT_TYPE(manager)))
        g_signal_connect(manager, "new-jitterbuffer", G_CALLBACK(onNewJitterbuffer), nullptr);
}

} // namespace

void ignoreRangeEnd(GstElement *jitterbuffer)
{
    const GstPadPtr input(gst_element_get_static_pad(jitterbuffer, "sink"));
    gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, dropRangeEnd, nullptr, nullptr);
}

void ignoreRangeEndInJitterbuffers(GstElement *rtspSource)
{
    g_signal_connect(rtspSource, "new-manager", G_CALLBACK(onNewManager), nullptr);
}
