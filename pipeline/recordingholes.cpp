#include "pipeline/recordingholes.h"

#include <algorithm>

namespace {

// Jumps shorter than this, beyond the usual spacing, are the stream's own unevenness.
constexpr GstClockTimeDiff shortestHole = 250 * GST_MSECOND;

struct HoleState
{
    GstPad *shiftedPad; // lives as long as the watched pad: both belong to the same element chain
    GstSegment segment;
    GstClockTime previous = GST_CLOCK_TIME_NONE; // running time of the last frame
    GstClockTimeDiff spacing = 0;                // the smallest step between frames since the segment began
};

void restart(HoleState &state)
{
    state.previous = GST_CLOCK_TIME_NONE;
    state.spacing = 0;
}

void onFrame(HoleState &state, GstBuffer *frame)
{
    const GstClockTime at = gst_segment_to_running_time(&state.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(frame));
    if (!GST_CLOCK_TIME_IS_VALID(at))
        return;
    if (GST_CLOCK_TIME_IS_VALID(state.previous)) {
        const GstClockTimeDiff step = GST_CLOCK_DIFF(state.previous, at);
        if (state.spacing > 0 && step > state.spacing + std::max(state.spacing, shortestHole)) {
            const GstClockTimeDiff hole = step - state.spacing;
            gst_pad_set_offset(state.shiftedPad, gst_pad_get_offset(state.shiftedPad) - hole);
            g_print("The recording goes on after a hole of %.3f s.\n", double(hole) / GST_SECOND);
        } else if (step > 0 && (state.spacing == 0 || step < state.spacing)) {
            state.spacing = step;
        }
    }
    state.previous = at;
}

GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &state = *static_cast<HoleState *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        onFrame(state, GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    }
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        gst_event_copy_segment(event, &state.segment);
        restart(state);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        restart(state);
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void playAcrossHoles(GstPad *watchedPad, GstPad *shiftedPad)
{
    auto *state = new HoleState{shiftedPad, {}};
    gst_segment_init(&state->segment, GST_FORMAT_TIME);
    gst_pad_add_probe(watchedPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                      | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      onData, state, [](gpointer data) { delete static_cast<HoleState *>(data); });
}
