#include "pipeline/stepgate.h"

#include <chrono>

namespace {

// A held frame looks this often whether its pad is being flushed or shut down.
constexpr auto flushCheck = std::chrono::milliseconds(50);
// Further apart than this, two frames are not neighbours (a seek lies between them).
constexpr GstClockTime longestFrame = GST_SECOND;

} // namespace

StepGate::StepGate(GstElement *videoSink, Passed passed)
    : pad(gst_element_get_static_pad(videoSink, "sink"))
{
    state->passed = std::move(passed);
    const auto release = [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); };
    bufferProbe
        = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new std::shared_ptr<State>(state), release);
    flushProbe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, onFlush,
                                   new std::shared_ptr<State>(state), release);
}

StepGate::~StepGate()
{
    cutOff();
    open();
    gst_pad_remove_probe(pad.get(), bufferProbe);
    gst_pad_remove_probe(pad.get(), flushProbe);
}

void StepGate::open()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->open = true;
    state->allowance = 0;
    state->awaitingFlush = false;
    state->from = GST_CLOCK_TIME_NONE;
    state->changed.notify_all();
}

void StepGate::allow(int frames)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->open = false;
    state->allowance += frames;
    state->changed.notify_all();
}

void StepGate::passFirstAfterFlush(GstClockTime from)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->open = false;
    state->allowance = 1;
    state->awaitingFlush = true;
    state->from = from;
    state->changed.notify_all();
}

GstClockTime StepGate::lastTimestamp() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->last;
}

GstClockTime StepGate::frameDuration() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->duration;
}

void StepGate::cutOff()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->passed = nullptr;
}

void StepGate::noteFrame(State &state, GstClockTime timestamp)
{
    // The shortest time between neighbours: frame modes and seeks leave wider gaps.
    if (GST_CLOCK_TIME_IS_VALID(state.last) && timestamp > state.last && timestamp - state.last < longestFrame
        && (!GST_CLOCK_TIME_IS_VALID(state.duration) || timestamp - state.last < state.duration))
        state.duration = timestamp - state.last;
    state.last = timestamp;
}

GstPadProbeReturn StepGate::onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    const GstClockTime timestamp = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (state.open) {
            noteFrame(state, timestamp);
            return GST_PAD_PROBE_OK;
        }
        // Frames from before the seek, and those that only lead up to its target.
        if (state.awaitingFlush
            || (GST_CLOCK_TIME_IS_VALID(state.from) && GST_CLOCK_TIME_IS_VALID(timestamp) && timestamp < state.from))
            return GST_PAD_PROBE_DROP;
        if (state.allowance > 0) {
            --state.allowance;
            state.from = GST_CLOCK_TIME_NONE;
            noteFrame(state, timestamp);
            if (state.passed)
                state.passed(timestamp);
            return GST_PAD_PROBE_OK;
        }
        // Held: a flush (a seek, or the pipeline going down) lets go of it.
        if (GST_PAD_IS_FLUSHING(pad))
            return GST_PAD_PROBE_DROP;
        state.changed.wait_for(lock, flushCheck);
    }
}

GstPadProbeReturn StepGate::onFlush(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
        state.awaitingFlush = false;
    state.changed.notify_all();
    return GST_PAD_PROBE_OK;
}
