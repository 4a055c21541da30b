#pragma once

#include "engine/stallnotice.h"
#include "engine/stepengine.h"
#include "engine/streamcredentials.h"
#include "engine/transport.h"
#include "engine/videooutput.h"
#include "pipeline/callgate.h"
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
    bool isPlaying() const override { return playing; }
    bool isLive() const { return pipeline && transport.isLive(); }
    GstElement *currentPipeline() const { return pipeline.get(); }
    GstElement *videoSink() const { return sink; }
    double speed() const { return transport.speed(); }
    bool reverse() const { return transport.reverse(); }
    gint32 frameModeFlags() const { return transport.frameModeFlags(); }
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
    // The server did not answer what was asked of it in time; the log says what.
    void requestUnanswered(const QString &what);
    void noNewFrame();
    // The server or GStreamer reported an error; reason is GStreamer's message.
    void failed(const QString &reason);
    void ended();
    // The pipeline refused a state change: the stream is let go.
    void stateRefused(GstState state);

private:
    // StepEngine::Session
    bool holdForStep() override;
    std::optional<gint64> streamPosition() const override;
    std::optional<gint64> wantedPosition() const override { return position(); }
    void showStep(gint64 position) override { emit stepShown(position); }
    void pauseStream() override;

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
    void onError(const GError *error);

    VideoOutput &output;
    QString streamUrl;
    std::optional<StreamCredentials> streamCredentials;
    bool tcpTransport = true;
    bool pacedByServer = true;
    bool playing = false;
    GstElementPtr pipeline;
    GstElement *sink = nullptr; // borrowed: lives as long as pipeline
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
