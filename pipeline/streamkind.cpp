/*
 * Tells a recording from a live stream by the range attributes of its description, and keeps a
 * shared flag up to date while the stream runs. The handler for descriptions sets the flag and
 * notes whether a range was given; the watcher of played ranges clears it later only if none was.
 */
#include "pipeline/streamkind.h"

#include "pipeline/recordingextent.h"

#include <cstring>

namespace {

bool rangeHasEnd(const gchar *range)
{
    // In "npt=now-" nothing follows the dash, so there is no end; in "npt=3974778000-3974778060" a
    // digit does.
    const gchar *dash = range ? std::strchr(range, '-') : nullptr;
    return dash && dash[1] != '\0' && !g_ascii_isspace(dash[1]);
}

// Tries the session's range, then each medium's; holds gets null where the attribute is absent.
bool anyRange(const GstSDPMessage *sdp, bool (*holds)(const gchar *range))
{
    if (holds(gst_sdp_message_get_attribute_val(sdp, "range")))
        return true;
    for (guint index = 0; index < gst_sdp_message_medias_len(sdp); ++index) {
        if (holds(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, index), "range")))
            return true;
    }
    return false;
}

struct KindState
{
    std::shared_ptr<std::atomic<bool>> live;
    std::atomic<bool> unsaid{false}; // the last description had no range
};

} // namespace

bool describesRecording(const GstSDPMessage *sdp)
{
    return anyRange(sdp, rangeHasEnd);
}

bool describesRange(const GstSDPMessage *sdp)
{
    return anyRange(sdp, [](const gchar *range) { return range != nullptr; });
}

void watchStreamKind(GstElement *source, GstPad *fromSource, const std::shared_ptr<std::atomic<bool>> &live)
{
    using Shared = std::shared_ptr<KindState>;
    const auto state = std::make_shared<KindState>();
    state->live = live;
    // The closure owns its own heap-held reference to the state, deleted when the handler is
    // disconnected.
    g_signal_connect_data(
        source, "on-sdp", G_CALLBACK(+[](GstElement *, GstSDPMessage *sdp, gpointer data) {
            KindState &kind = **static_cast<Shared *>(data);
            kind.unsaid = !describesRange(sdp);
            *kind.live = !describesRecording(sdp);
        }),
        new Shared(state), [](gpointer data, GClosure *) { delete static_cast<Shared *>(data); }, GConnectFlags(0));
    watchPlayedRanges(fromSource, [state](Extent) {
        // The exchange uses the note up, so one description lets at most one played range clear
        // the flag.
        if (state->unsaid.exchange(false))
            *state->live = false;
    });
}
