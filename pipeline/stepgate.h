#pragma once

#include "pipeline/gsthandles.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Lets frames reach the video sink one at a time while the user steps through them. Closed, it
// holds the next frame on the streaming thread, so that the frames already on their way wait
// there, in order, for the next press instead of being lost when the server pauses.
class StepGate
{
public:
    // Called on the streaming thread with each frame let through while closed, by timestamp.
    using Passed = std::function<void(GstClockTime timestamp)>;

    StepGate(GstElement *videoSink, Passed passed);
    ~StepGate();
    StepGate(const StepGate &) = delete;
    StepGate &operator=(const StepGate &) = delete;

    // Every frame passes, as in playback.
    void open();
    // Closed: lets this many more frames through, then holds the next one.
    void allow(int frames);
    // Closed: frames from before the next flush, and then those before from, are dropped; the
    // first one at or after from passes.
    void passFirstAfterFlush(GstClockTime from);
    // The timestamp of the latest frame let through, and the time between neighbouring frames.
    GstClockTime lastTimestamp() const;
    GstClockTime frameDuration() const;

private:
    // No more calls of passed.
    void cutOff();
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Passed passed;
        bool open = true;
        int allowance = 0;
        bool awaitingFlush = false;
        GstClockTime from = GST_CLOCK_TIME_NONE;
        GstClockTime last = GST_CLOCK_TIME_NONE;
        GstClockTime duration = GST_CLOCK_TIME_NONE;
    };
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static GstPadProbeReturn onFlush(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static void noteFrame(State &state, GstClockTime timestamp);

    std::shared_ptr<State> state = std::make_shared<State>();
    GstPadPtr pad;
    gulong bufferProbe = 0;
    gulong flushProbe = 0;
};
