#pragma once

#include "engine/stallnotice.h"
#include "engine/stepengine.h"
#include "engine/streamcredentials.h"
#include "engine/streamfailure.h"
#include "engine/transport.h"
#include "engine/videooutput.h"
#include "pipeline/callgate.h"
#include "pipeline/drawdelay.h"
#include "pipeline/gsthandles.h"
#include "pipeline/recordingextent.h"

#include <QObject>
#include <QString>

#include <list>
#include <memory>
#include <optional>
#include <string>

class PipelineThread;

// One stream's engine: the settings of its next opening, its pipeline and the threads that run
// it, where the transport is going, the one seek composer, and the frame steps. Its methods are
// the user's actions and questions; what the stream does comes back as signals.
//
// Threads. Every method is called on the thread the session lives on (the GUI thread in the
// player), and every signal is emitted there. The pipeline's state changes, seeks and teardown
// run on a PipelineThread of its own, so that no call waits for the server. What the streaming
// threads learn (a step's frame, a hole crossed, a description, the pipeline reaching PLAYING)
// is posted back through a CallGate, which is cut off as the pipeline is let go. A call queued
// before that is recognised as stale by the generation it carries, the count of pipelines
// built, never by the pipeline's address, which a later pipeline may reuse.
//
// Locks. A seek takes the pipeline's state lock before the sink's stream lock, as the pipeline's
// own state changes do (see seekThroughSink); nothing here holds a lock of its own across a call
// into GStreamer.
class PlaybackSession : public QObject, private StepEngine::Session
{
    Q_OBJECT

public:
    enum class State { Stopped, Connecting, Playing, Paused, Failed, Ended };

    // The output is given the sink of each stream as it is built; it outlives the session.
    explicit PlaybackSession(VideoOutput &output, QObject *parent = nullptr);
    ~PlaybackSession() override;

    // The settings of the next opening; a stream already open keeps its own. A new URL drops the
    // credentials given for the last one.
    void setUrl(const QString &url);
    void setCredentials(const std::optional<StreamCredentials> &credentials);
    void setTcp(bool tcp);
    void setRateControl(bool paced);
    // A camera shown beside others waits out its recording's holes, to stay on their wall clock.
    void setHolesSkipped(bool skipped);
    QString url() const { return streamUrl; }
    const std::optional<StreamCredentials> &credentials() const { return streamCredentials; }
    bool tcp() const { return tcpTransport; }
    bool rateControl() const override { return pacedByServer; }

    // The user's actions.
    // Builds the stream's pipeline from the settings and asks it to pause; false, with a line in
    // the log, when an element it needs is missing.
    bool open();
    void play();
    void pause();
    void stop();
    // The composer: a change of speed, direction or frame mode with offset 0, a jump by offset,
    // or, absolute, a seek to the stream clock time offset.
    void seek(gint64 offset, bool absolute);
    void setSpeed(double speed);
    void setReverse(bool reverse);
    void setFrameMode(gint32 flags);
    // Playing, a seek there; paused, the frame there shown as a step's.
    void goTo(gint64 position);
    void stepForward();
    void stepBack();

    // What the window asks.
    bool isOpen() const { return bool(pipeline); }
    // The window plays: the stream moves, or, at speed 0, holds its picture until the speed changes.
    bool isPlaying() const { return playing; }
    bool isLive() const { return pipeline && transport.isLive(); }
    GstElement *currentPipeline() const { return pipeline.get(); }
    GstElement *videoSink() const { return sink; }
    // How the stream open now is drawn in step with others; none while closed.
    DrawDelay *drawing() const { return drawDelay.get(); }
    double speed() const { return transport.speed(); }
    bool reverse() const { return transport.reverse(); }
    gint32 frameModeFlags() const { return transport.frameModeFlags(); }
    // What the description and the ranges played tell of the recording's extent.
    const std::optional<Extent> &recordingExtent() const { return recording; }
    // Where the stream is, or is about to be: a pending seek's target, else the pipeline's position.
    std::optional<gint64> position() const;
    // The frame on screen, and its time.
    GstSamplePtr sampleOnScreen() const;
    std::optional<gint64> frameOnScreen() const;
    // On each tick of the window's clock: says once when a playing stream brings no new frame.
    void watchFrames();

signals:
    void stateChanged(PlaybackSession::State state);
    // A frame of a step is on screen, or on its way there: its time, as the position.
    void stepShown(gint64 position);
    // What the stream's description and ranges tell of the recording.
    void streamOpened();
    void extentDescribed(const Extent &extent);
    void liveDescribed();
    void holeCrossed(gint64 from, gint64 to);
    void rangePlayed(const Extent &range);
    // The server refused the stream for want of credentials.
    void credentialsWanted();
    // The server did not answer what was asked of it in time, and whether the stream was opened
    // again for it.
    void requestUnanswered(const QString &what, bool reopened);
    // A playing stream brings no new frame, though frames came before; and then they come again.
    void noNewFrame();
    void framesAgain();
    // The stream could not be played, or stopped: the session has let it go.
    void failed(const StreamFailure &failure);
    // The recording has run out, at its end or, in reverse, its start: the last frame stays.
    void ended();
    // A live stream takes no seek, step, speed or direction.
    void refusedLive();
    // A time outside the recording was asked for: it lands at the nearer end.
    void outsideRecording(gint64 asked, const Extent &recording);
    // The pipeline refused a state change: the stream is let go.
    void stateRefused(GstState state);

private:
    // StepEngine::Session
    bool holdForStep(bool pausing) override;
    bool framesMove() const override { return playing && !stillAtZero; }
    std::optional<gint64> streamPosition() const override;
    std::optional<gint64> wantedPosition() const override { return position(); }
    void showStep(gint64 position) override { emit stepShown(position); }
    void pauseStream() override;
    std::optional<QByteArray> fetchLocation() const override;
    std::optional<gint64> recordingStart() const override;

    void createPipeline();
    void releasePipeline();
    // Asks the pipeline's thread for a state, after what it was asked before; a refusal lets the
    // stream go.
    void changeState(GstState state);
    void refused(guint64 refusedGeneration, GstState state);
    // The pipeline has reached the playing state.
    void pipelinePlaying(guint64 playingGeneration);
    // The server has not answered what the pipeline's thread asked of it: opens the stream again
    // where the user wants it, if it ever sent a frame.
    void unanswered(guint64 stuckGeneration, const std::string &what);
    // Paused as far as the seeks and steps go; the stream itself is left as it is.
    void showPaused();
    // On a live stream, logs why a seek or step cannot be made, and says so.
    bool refusedOnLive();
    // Sends a composed seek of the transport's and notes where it lands; false when none went out.
    bool send(const Transport::Composed &seek);
    bool queryPosition(gint64 *position) const;
    GstEventPtr sinkSegment() const; // none after a flush, until the stream sends a new one
    void onBuffering(int percent);
    void onError(const BusProblem &problem);
    void onWarning(const BusProblem &problem);
    void onEnd();
    // Lets the stream go and says why.
    void fail(const StreamFailure &failure);
    // Plays on from where the stream is: after a pause, steps, or speed 0.
    void playOn();
    // A target in the recording, its nearer end for one outside it.
    gint64 withinRecording(gint64 target);
    // What the description and the played ranges tell of the recording's extent.
    void describe(const Extent &extent);
    void played(const Extent &range);

    VideoOutput &output;
    QString streamUrl;
    std::optional<StreamCredentials> streamCredentials;
    bool tcpTransport = true;
    bool pacedByServer = true;
    bool holesSkipped = true;
    bool playing = false;
    // Playing at speed 0: the stream is paused, and seeks show their frame as while paused.
    bool stillAtZero = false;
    // The recording ran out: play starts it again.
    bool restartAtPlay = false;
    // The server ended the connection, which the source only warns of before the end of stream.
    bool serverClosed = false;
    std::optional<Extent> recording;
    bool recordingDescribed = false;
    // The open stream's URL, with its credentials.
    QByteArray openedLocation;
    GstElementPtr pipeline;
    GstElement *sink = nullptr; // borrowed: lives as long as pipeline
    std::unique_ptr<DrawDelay> drawDelay;
    // Counts the pipelines built: a callback of one let go carries an older number.
    guint64 generation = 0;
    Transport transport;
    StepEngine steps;
    StallNotice stallNotice;
    // The pipeline's callbacks reach the session through it, until the pipeline is let go.
    std::shared_ptr<CallGate> pipelineCalls;
    std::unique_ptr<PipelineThread> pipelineThread; // runs what pipeline does
    // Declared last, so gone first: their sinks stop drawing before the output's window goes.
    std::list<std::unique_ptr<PipelineThread>> finishingPipelines;
};

Q_DECLARE_METATYPE(PlaybackSession::State)
Q_DECLARE_METATYPE(StreamFailure)
