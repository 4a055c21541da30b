/*
 * Judges a stream by the range attributes of its SDP, and has the source's signal store the result
 * in a shared flag.
 */
#include "pipeline/streamkind.h"

#include <cstring>

namespace {

bool rangeHasEnd(const gchar *range)
{
    const gchar *dash = range ? std::strchr(range, '-') : nullptr;
    // "npt=0-60" has an end, "npt=0-" has none, and neither has a missing attribute.
    return dash && dash[1] != '\0' && !g_ascii_isspace(dash[1]);
}

} // namespace

bool describesRecording(const GstSDPMessage *sdp)
{
    // The session's range comes first, then each media's; one with an end is enough.
    if (rangeHasEnd(gst_sdp_message_get_attribute_val(sdp, "range")))
        return true;
    for (guint index = 0; index < gst_sdp_message_medias_len(sdp); ++index) {
        if (rangeHasEnd(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, index), "range")))
            return true;
    }
    return false;
}

void watchStreamKind(GstElement *source, const std::shared_ptr<std::atomic<bool>> &live)
{
    // The handler owns its own shared_ptr, deleted with the connection, so the flag outlives the
    // caller's copy.
    g_signal_connect_data(
        source, "on-sdp", G_CALLBACK(+[](GstElement *, GstSDPMessage *sdp, gpointer data) {
            **static_cast<std::shared_ptr<std::atomic<bool>> *>(data) = !describesRecording(sdp);
        }),
        new std::shared_ptr<std::atomic<bool>>(live),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<std::atomic<bool>> *>(data); },
        GConnectFlags(0));
}
