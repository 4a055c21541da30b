#pragma once

#include "pipeline/gsthandles.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Lets frames reach the video sink one at a time while the user steps through them. Closed, it
// holds the next frame on the streaming thread, so that the frames already on their way wait
// there, in order, for the next press instead of being lost when the server pauses.
//
// Closed, it also keeps copies of the frames since the last flush, so that a step to a neighbour
// among them is only a redraw: those it let through, and those that led up to a step's target.
// It sits where the decoder's frames enter the conversion for the sink: a frame kept as decoded
// takes less than half the memory of one converted, and a redraw goes through the same
// conversion and overlay as play, to the same picture.
class StepGate
{
public:
    // Called on the streaming thread with each frame shown while closed, by timestamp, and the
    // number of the fetch it belongs to (see passFirstAfterFlush).
    using Passed = std::function<void(GstClockTime timestamp, guint64 fetch)>;
    // Called on the streaming thread when a frame let through is not the neighbour of the one on
    // screen: one went missing on its way. The gate holds the later one; expected is when the
    // missing one was due.
    using Missing = std::function<void(GstClockTime expected, guint64 fetch)>;

    // decodedFrames is the pad where the decoder's frames start on their way to the sink, in the
    // sink's streaming thread.
    StepGate(GstPad *decodedFrames, Passed passed, Missing missing);
    // Only as its stream is let go: no frame reaches the sink after it.
    ~StepGate();
    StepGate(const StepGate &) = delete;
    StepGate &operator=(const StepGate &) = delete;

    // Every frame passes, as in playback; nothing is kept.
    void open();
    // The same from the next flush on; the frames before it are dropped.
    void openAfterFlush();
    // Closed: lets this many more frames through, then holds the next one.
    void allow(int frames);
    // Closed: frames from before the next flush, and then those before from, are dropped; the
    // first one at or after from passes, and the frames after it up to this many in all. Returns
    // the number of this fetch.
    guint64 passFirstAfterFlush(GstClockTime from, int frames);
    // Closed: frames from before the next flush are dropped; then those before the given time are
    // kept, and the last of them is shown, while the first one at or after it waits as the next.
    // With none kept (the decoder would not let them out), that one passes. Returns the number
    // of this fetch.
    guint64 passLastBefore(GstClockTime before);
    // The kept frame just after (later) or just before the one on screen, if there is one: it is
    // queued for the sink, and its timestamp returned. The queued drawer then draws it.
    std::optional<GstClockTime> queueKept(bool later);
    // Every frame asked for is on screen, whether or not the window has heard of it yet.
    bool shownAll() const;

    // The kept frames, while closed with the one on screen among them: the earliest one's
    // timestamp and the one on screen's, as of the flushes counted.
    struct Kept
    {
        GstClockTime earliest;
        GstClockTime onScreen;
        guint64 flushes;
    };
    std::optional<Kept> kept() const;
    // Frames fetched beside the stream, in display order, that lead up to the earliest kept one:
    // kept before it, unless a flush came since the count given. False when they were not.
    bool keepBefore(std::vector<GstBufferPtr> frames, guint64 flushes);
    // Open, with the last of these frames on screen: closed, with them kept, as after a step back
    // to that last one. False, and still open, when that frame is no longer on screen.
    bool holdWith(std::vector<GstBufferPtr> frames);
    // Before a fetch of the frames before the earliest kept one, whose frames count against the
    // same bound: the kept frames after the one on screen go, the latest first, until half the
    // bound is free or none is left. Returns the room left for the fetch's frames.
    gsize makeRoom();
    // These outlive the gate, for jobs on the pipeline's thread, which may wait; the streaming
    // thread must not call them. The first draws the queued frame. The second lets the frames that
    // lead up to a step's target out of the pipeline's decoder, to be kept; before a step's seek.
    std::function<void()> queuedDrawer() const;
    std::function<void(GstElement *pipeline)> decoderWatcher() const;
    // The timestamp of the latest frame let through, and the time between neighbouring frames:
    // from the frame rate, else the shortest time seen between two.
    GstClockTime lastTimestamp() const;
    GstClockTime frameDuration() const;

private:
    // No more calls of passed or missing.
    void cutOff();
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Passed passed;
        Missing missing;
        bool open = true;
        bool openAtFlush = false;
        int allowance = 0;
        // A frame let through went missing: the allowance waits for the fetch that replaces it.
        bool lost = false;
        bool awaitingFlush = false;
        bool keepLeadUp = false;
        bool showLastKept = false;
        guint64 fetches = 0;
        // The segment after the decoder's next flush opens earlier, and did for this one.
        bool widenNext = false;
        bool leadUpOpen = false;
        GstClockTime from = GST_CLOCK_TIME_NONE;
        GstClockTime last = GST_CLOCK_TIME_NONE;
        GstClockTime duration = GST_CLOCK_TIME_NONE;
        guint64 flushes = 0;
        // Copies, in display order, and which of them is on screen.
        std::deque<GstBufferPtr> kept;
        gsize keptBytes = 0;
        size_t onScreen = 0;
        bool keptShown = false;
        // A kept frame waiting to be drawn, and the one on its way into the sink.
        GstBufferPtr queued;
        const GstBuffer *drawing = nullptr;
        // The streaming thread waits in the gate with a frame, holding the pad's stream lock.
        bool holding = false;
        // The gate is going: frames are dropped.
        bool lettingGo = false;

        // Open or closed, awaiting a flush or not, with nothing allowed and no fetch under way.
        void reset(bool opened, bool flushAhead);
        void forgetKept();
        // The frame on screen: kept and redrawn, or the last one let through.
        GstClockTime shownTimestamp() const;
        // Whether a copy of frame was kept.
        bool keep(std::unique_lock<std::mutex> &lock, GstBuffer *frame);
        // Over the bound, the kept frames furthest from the one on screen go first.
        void trim();
        void draw(std::unique_lock<std::mutex> &lock, GstPad *pad);
        // A step back: the last kept frame is the one before the one wanted.
        void showLastOfKept(std::unique_lock<std::mutex> &lock, GstPad *pad);
    };
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    // Flushes, and the end of a range.
    static GstPadProbeReturn onEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static GstPadProbeReturn onDecoderEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static void noteFrame(State &state, GstClockTime timestamp);
    // From the frame rate, else the shortest time seen between two frames.
    static GstClockTime durationAt(GstPad *pad, GstClockTime measured);
    // Whether a frame let through comes more than a frame after the one on screen.
    static bool skipsAFrame(const State &state, GstPad *pad, GstClockTime timestamp);

    std::shared_ptr<State> state = std::make_shared<State>();
    GstPadPtr pad;
    gulong bufferProbe = 0;
    gulong eventProbe = 0;
};
