#pragma once

#include "engine/transport.h"
#include "pipeline/callgate.h"
#include "pipeline/framefetch.h"
#include "pipeline/stepgate.h"

#include <QObject>
#include <QTimer>

#include <list>
#include <memory>
#include <optional>

class PipelineThread;

// Frame steps, both ways. ">|" lets the next frame past a gate before the sink while the server
// streams on behind it; "|<" fetches the frames from the key frame before and keeps them, so
// that the steps through them, either way, are redraws. Stepping back, the frames before the
// earliest kept one are fetched on a session of their own, a GOP ahead of the presses; and a
// window paused for a second fetches those before its frame, for the first "|<". Holds all of the
// steps' state: the gate, the kept frames, the steps on their way, the presses that wait for them,
// the fetches ahead, and the idle time after which the server may pause. Lives on the session's
// thread; the gate's and the fetches' reports reach it there.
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
        // Where frames can be fetched beside the stream, with the same times: the open stream's
        // URL with its credentials; none for a stream whose times are its session's own.
        virtual std::optional<QByteArray> fetchLocation() const = 0;
        // The recording's first frame, if known: nothing is fetched before it.
        virtual std::optional<gint64> recordingStart() const = 0;

    protected:
        ~Session() = default;
    };

    StepEngine(Session &session, Transport &transport, QObject *parent = nullptr);
    ~StepEngine() override;

    // A new stream: its sink, the pad where its decoded frames start on their way there, the
    // thread its pipeline runs on, and the gate its callbacks come through. No step is under way.
    void follow(GstElement *videoSink, GstPad *decodedFrames, PipelineThread *thread,
                const std::shared_ptr<CallGate> &calls);
    // The stream is let go: no more reports, and no frame the gate holds reaches the sink.
    void forget();

    // ">|", "|<", and a position to show while paused (a click on the timeline).
    void forward();
    void back();
    void goTo(gint64 position);
    // Pauses on the last frame before end.
    void lastBefore(gint64 end);
    // Before play: every frame passes again, at its time. Says whether there were steps.
    bool end();
    // The window paused: once it has stayed so for a second, the frames before its frame are
    // fetched, once.
    void paused();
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
    // Between neighbouring frames: as the gate measured it, else the usual. With a gate.
    GstClockTime frameDuration() const;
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
    // A step back has shown its frame: the frames before the earliest kept are fetched, when the
    // user has stepped into the GOP that the last such fetch brought, or none came yet.
    void fetchAhead();
    // Fetches, beside the stream, the frames from the key frame before from up to through.
    void fetchBeside(GstClockTime from, GstClockTime through, bool forPause);
    void fetchedBeside(guint64 generation, guint64 fetchNumber, std::vector<GstBufferPtr> frames);
    // Play, a seek, a stop or a fetch on the stream itself: the fetch beside it is not wanted.
    void cancelFetchBeside();
    void warmUp();

    Session &session;
    Transport &transport;
    std::unique_ptr<StepGate> gate;  // on the sink's pad
    GstElement *sink = nullptr;      // borrowed: lives as long as the stream
    GstElement *converter = nullptr; // the element the gate's frames enter, borrowed too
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
    // The fetch beside the stream under way, and what it is for: frames before the earliest kept,
    // as of the gate's flushes then, or those before the paused frame. Fetches let go wait in
    // finishing until their pipelines are down.
    std::unique_ptr<FrameFetch> besideFetch;
    guint64 besideNumber = 0;
    bool besideForPause = false;
    guint64 besideFlushes = 0;
    GstClockTime besideBefore = GST_CLOCK_TIME_NONE;
    std::list<std::unique_ptr<FrameFetch>> finishing;
    // The earliest kept frame before the last fetch beside the stream landed: stepping back past
    // it calls for the next. Valid as of the flushes counted.
    std::optional<GstClockTime> nextFetchPast;
    guint64 nextFetchFlushes = 0;
    QTimer pauseTimer;
    bool warmedThisPause = false;
    // The latest press was "|<".
    bool steppingBack = false;
    std::shared_ptr<CallGate> pipelineCalls;
};
