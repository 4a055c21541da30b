#include "pipeline/recordingholes.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// Jumps shorter than this, beyond the usual spacing, are the stream's own unevenness.
constexpr GstClockTimeDiff shortestHole = 250 * GST_MSECOND;
// More than a decoder holds back or drops between two frames it shows.
constexpr size_t remembered = 1024;

// Running times of the frames whose packets came and that are not yet past the watched pad.
struct PacketTimes
{
    std::mutex mutex;
    GstSegment segment;
    std::deque<GstClockTime> frames;

    // The last frame that came after `from` and before `until`, or `from` if none did; forgets
    // those at or before `until`.
    GstClockTime lastFrameBetween(GstClockTime from, GstClockTime until)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        GstClockTime last = from;
        for (GstClockTime at : frames)
            if (at > last && at < until)
                last = at;
        frames.erase(std::remove_if(frames.begin(), frames.end(), [&](GstClockTime at) { return at <= until; }),
                     frames.end());
        return last;
    }
};

struct HoleState
{
    GstPad *shiftedPad; // lives as long as the watched pad: both belong to the same element chain
    Holes holes;
    std::shared_ptr<PacketTimes> input;
    HoleCrossed crossed;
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
        // Measured from the last frame that came, shown or not: the decoder may drop the frames
        // just before a hole, and the hole is still there.
        const GstClockTimeDiff step = GST_CLOCK_DIFF(state.input->lastFrameBetween(state.previous, at), at);
        const bool wide = state.spacing > 0 && step > state.spacing + std::max(state.spacing, shortestHole);
        if (wide) {
            const GstClockTimeDiff hole = step - state.spacing;
            if (state.holes == Holes::Skipped) {
                gst_pad_set_offset(state.shiftedPad, gst_pad_get_offset(state.shiftedPad) - hole);
                g_print("The recording goes on after a hole of %.3f s.\n", double(hole) / GST_SECOND);
            } else {
                g_print("The recording has a hole of %.3f s, waited out.\n", double(hole) / GST_SECOND);
            }
            // Frames carry the recording's own times.
            const GstClockTime after = GST_BUFFER_PTS(frame);
            if (state.crossed && GST_CLOCK_TIME_IS_VALID(after)) {
                // Played backwards, the hole lies after the frame.
                if (state.segment.rate < 0)
                    state.crossed(after, after + GstClockTime(hole));
                else if (after >= GstClockTime(hole))
                    state.crossed(after - GstClockTime(hole), after);
            }
        } else if (step > 0 && (state.spacing == 0 || step < state.spacing)) {
            state.spacing = step;
        }
    }
    state.previous = at;
}

GstPadProbeReturn onPacketTimes(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    PacketTimes &input = **static_cast<std::shared_ptr<PacketTimes> *>(data);
    const std::lock_guard<std::mutex> lock(input.mutex);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        const GstClockTime at = gst_segment_to_running_time(&input.segment, GST_FORMAT_TIME,
                                                            GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
        // A frame's packets share its time.
        if (GST_CLOCK_TIME_IS_VALID(at) && (input.frames.empty() || input.frames.back() != at)) {
            input.frames.push_back(at);
            if (input.frames.size() > remembered)
                input.frames.pop_front();
        }
        return GST_PAD_PROBE_OK;
    }
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
        gst_event_copy_segment(event, &input.segment);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT || GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        input.frames.clear();
    return GST_PAD_PROBE_OK;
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

void playAcrossHoles(GstPad *packetPad, GstPad *watchedPad, GstPad *shiftedPad, Holes holes, HoleCrossed crossed)
{
    auto input = std::make_shared<PacketTimes>();
    gst_segment_init(&input->segment, GST_FORMAT_TIME);
    gst_pad_add_probe(packetPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                      | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      onPacketTimes, new std::shared_ptr<PacketTimes>(input),
                      [](gpointer data) { delete static_cast<std::shared_ptr<PacketTimes> *>(data); });
    auto *state = new HoleState{shiftedPad, holes, input, std::move(crossed), {}};
    gst_segment_init(&state->segment, GST_FORMAT_TIME);
    gst_pad_add_probe(watchedPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                      | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      onData, state, [](gpointer data) { delete static_cast<HoleState *>(data); });
}
