#pragma once

#include "engine/transport.h"
#include "pipeline/callgate.h"
#include "pipeline/stepgate.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class PipelineThread;

// Frame steps, both ways. ">|" lets the next frame past a gate before the sink while the server
// streams on behind it; "|<" fetches the frames from the key frame before and keeps them, so
// that the steps through them, either way, are redraws. Holds all of the steps' state: the gate,
// the kept frames, the steps on their way, the presses that wait for them, and the idle time after
// which the server may pause. Lives on the session's thread; the gate's reports reach it there.
class StepEngine : public QObject
{
    Q_OBJECT

public:
    // What the steps ask of the session they belong to.
    class Session
    {
    public:
        // Readies the stream for a step, which pauses a playing window, or for the frame of a
        // seek that a paused window, or one at speed 0, shows. False, with a line in the log, when
        // there is nothing to step through.
        virtual bool holdForStep(bool pausing) = 0;
        // The stream plays on by itself: its frames are no step's.
        virtual bool framesMove() const = 0;
        // The pipeline's own position, and where the stream is or is about to be.
        virtual std::optional<gint64> streamPosition() const = 0;
        virtual std::optional<gint64> wantedPosition() const = 0;
        // The frame of a step is on its way to the screen, or there.
        virtual void showStep(gint64 position) = 0;
        // Steps have stopped coming for a while: the server may pause.
        virtual void pauseStream() = 0;
        virtual bool rateControl() const = 0;

    protected:
        ~Session() = default;
    };

    StepEngine(Session &session, Transport &transport, QObject *parent = nullptr);
    ~StepEngine() override;

    // A new stream: its sink, the thread its pipeline runs on, and the gate its callbacks come
    // through. No step is under way.
    void follow(GstElement *videoSink, PipelineThread *thread, const std::shared_ptr<CallGate> &calls);
    // The stream is let go: no more reports; a frame the gate holds goes on.
    void forget();

    // ">|", "|<", and a position to show while paused (a click on the timeline).
    void forward();
    void back();
    void goTo(gint64 position);
    // Pauses on the last frame before end.
    void lastBefore(gint64 end);
    // Before play: every frame passes again, at its time. Says whether there were steps.
    bool end();
    // A seek of the transport's went out with this rate and these flags.
    void noteSeek(double rate, GstSeekFlags flags);

    // The timestamp of the latest frame shown, and the time between neighbouring frames.
    GstClockTime latestFrame() const;

private:
    // A step starts from the frame shown, or the one the last step is on its way to.
    struct Origin
    {
        gint64 shown;
        gint64 duration; // between neighbouring frames
    };
    std::optional<Origin> begin(bool pausing);
    // Plays the stream for the frames of a step, each drawn as soon as it comes.
    void playSink();
    // A frame of a step has passed the gate, on its way to the screen.
    void frameStepped(guint64 generation, GstClockTime timestamp, guint64 fetch);
    // A frame let through for a step went missing on its way: fetched again, with those after it.
    void frameMissing(guint64 generation, GstClockTime expected, guint64 fetch);
    // Seeks to target for the frame of a step, and those of the steps after it, from the key
    // frame before it.
    void fetchFrame(gint64 target, int frames);
    // Seeks for the frame before the one at from, from the key frame before it, and keeps the
    // frames up to it.
    void fetchFrameBefore(gint64 from);
    // The seek of both, from start, the frames up to the ones wanted unpaced.
    void seekFrom(gint64 start, int frames);
    // Fetches the frame before the one at from; duration gives the time shown until it comes.
    void backFrom(gint64 from, gint64 duration);
    // The presses of "|<" that waited for the step on its way.
    void takeWaitingBack();
    // Shows the kept frame just after, or before, the one on screen; false for none.
    bool toKept(bool later);
    // The frame of a step is shown: play goes on from it, the server paces again, and it may
    // pause if no step follows.
    void settle(gint64 timestamp);
    void idle();

    Session &session;
    Transport &transport;
    std::unique_ptr<StepGate> gate; // on the sink's pad
    GstElement *sink = nullptr;     // borrowed: lives as long as the stream
    PipelineThread *thread = nullptr;
    // Counts the streams followed: reports of one let go are recognised by it.
    guint64 generation = 0;
    // The stream at the sink brings every frame, forward: a step forward only lets the next one through.
    bool everyFrameForward = true;
    // The frame the latest step shows or is on its way to, and the steps not yet shown.
    std::optional<gint64> target;
    int onTheirWay = 0;
    // The gate's latest fetch: frames of those before it no longer count as steps.
    guint64 fetch = 0;
    // Presses of "|<" made while a step was on its way, taken once it is shown.
    int backWaiting = 0;
    QTimer idleTimer;
};
