#pragma once

#include "pipeline/gsthandles.h"
#include "pipeline/handlers.h"
#include "pipeline/pipelinethread.h"
#include "pipeline/pluginpreload.h"
#include "pipeline/stepgate.h"
#include "player/credentialsdialog.h"
#include "player/stallnotice.h"
#include "player/transport.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <list>
#include <memory>

class QDateTimeEdit;
class ClipPanel;
class RecordingTimeline;
class QLabel;
class QPushButton;
class QTimer;

// The player window: owns every control, the settings of the next pipeline
// build and the one reference to the running pipeline.
class VideoPlayer : public QWidget
{
    Q_OBJECT

public:
    explicit VideoPlayer(QWidget *parent = nullptr);
    ~VideoPlayer() override;

    bool isPlaying() const { return playing; }
    GstElement *currentPipeline() const { return pipeline.get(); }
    // The pipeline has reached the playing state.
    void pipelinePlaying();
    // Asks the pipeline's thread for a state, after what it was asked before; a refusal takes the
    // failure path.
    void changeState(GstState state);
    // The server refused the stream for want of credentials: asks for them, if the URL has none.
    void askForCredentials();

public slots:
    void play();
    void pause();
    void playPause();
    void stop();

private slots:
    void debugSlot();
    void disableRateControl(bool is_disabled);
    void useTcp(bool value);
    void setFrameMode(const QString &frameMode);
    void setRtspUrl(const QString &url);
    void setPlaybackSpeed(double speed);
    void setReversePlayback(bool isChecked);
    void seekBackward10();
    void seekForward10();
    void updatePosition();
    void seekToPosition();
    void nextFrame();
    void previousFrame();
    // Saves the frame on screen, at the stream's size, as a PNG named by its time.
    void snapshot();

private:
    void addKeys();
    // On a live stream, logs why a seek or step cannot be made, and says so.
    bool refusedOnLive();
    void createPipeline();
    bool setGstRtspVideo();
    void releasePipeline();
    void stateRefused(const GstElement *refusingPipeline, GstState state);
    // The server has not answered what the pipeline's thread asked of it: opens the stream again
    // where the user wants it, if it ever sent a frame.
    void requestUnanswered(const GstElement *stuckPipeline, const std::string &what);
    void send_playback_speed_seek_event(gint64 offset, bool absolute);
    // Paused as far as the window and the seeks go; the stream itself is left as it is.
    void showPaused();
    // A step starts from the frame shown, or the one the last step is on its way to.
    struct StepOrigin
    {
        gint64 shown;
        gint64 duration; // between neighbouring frames
    };
    // Pauses for a step, or says in the log why there is nothing to step through.
    std::optional<StepOrigin> beginStep();
    // Plays the stream for the frames of a step, each drawn as soon as it comes.
    void playStepSink();
    // A frame of a step has passed the gate, on its way to the screen.
    void frameStepped(const GstElement *steppedPipeline, GstClockTime timestamp, guint64 fetch);
    // Seeks to target for the frame of a step, and those of the steps after it, from the key
    // frame before it.
    void fetchStepFrame(gint64 target, int frames);
    // A frame let through for a step went missing on its way: fetched again, with those after it.
    void stepFrameMissing(const GstElement *steppedPipeline, GstClockTime expected, guint64 fetch);
    // Seeks for the frame before the one at from, from the key frame before it, and keeps the
    // frames up to it.
    void fetchFrameBefore(gint64 from);
    // The seek of both, from start, the frames up to the ones wanted unpaced.
    void seekForStep(gint64 start, int frames);
    // Fetches the frame before the one at from; duration gives the time shown until it comes.
    void stepBackFrom(gint64 from, gint64 duration);
    // The presses of "|<" that waited for the step on its way.
    void takeWaitingStepsBack();
    // Shows the kept frame just after, or before, the one on screen; false for none.
    bool stepToKept(bool later);
    // Goes to position: played on from there, or, paused, its frame fetched as a step's.
    void goTo(gint64 position);
    // The frame of a step is shown: play goes on from it, the server paces again, and it may pause
    // if no step follows.
    void settleOnStep(gint64 timestamp);
    // Steps have stopped coming for a while: the server may pause.
    void pauseAfterSteps();
    // Before play: every frame passes again, at its time. Says whether there were steps.
    bool endSteps();
    void showPosition(gint64 position);
    // Sends a seek of the transport's, and notes where it lands (nothing for none).
    bool sendTransportSeek(double rate, GstSeekFlags flags, GstSeekType startType, gint64 start, GstSeekType stopType,
                           gint64 stop, std::optional<gint64> landing);
    bool queryPosition(gint64 *position) const;
    // Where the stream is, or is about to be: a pending seek's target, else the pipeline's position.
    std::optional<gint64> currentPosition() const;
    GstEventPtr sinkSegment() const; // none after a flush, until the stream sends a new one

    // First, so that it starts before the widgets are made.
    PluginPreload pluginPreload;
    QWidget *videoWidget;
    QPushButton *stopButton;
    QPushButton *playPauseButton;
    QPushButton *backButton;
    QPushButton *forwardButton;
    QPushButton *previousFrameButton;
    QPushButton *nextFrameButton;
    QPushButton *snapshotButton;
    QLabel *positionLabel;
    QDateTimeEdit *positionEdit;
    RecordingTimeline *timeline;
    ClipPanel *clipPanel;
    bool playing = false;
    GstElementPtr pipeline;
    GstElement *videoSink = nullptr; // borrowed: lives as long as pipeline
    bool tcpTransport = true;
    bool rateControl = true;
    QString rtspUrl;
    // Given in the dialog, for rtspUrl only.
    std::optional<StreamCredentials> streamCredentials;
    QPointer<CredentialsDialog> credentialsDialog;
    // playbackSpeed, reversePlayback and frameModeFlags, with the seek in progress.
    Transport transport;
    // The pipeline's callbacks reach the window through it, until the pipeline is let go.
    std::shared_ptr<CallGate> pipelineCalls;
    std::unique_ptr<StepGate> stepGate; // on the sink's pad
    QTimer *stepsIdle;
    StallNotice stallNotice;
    std::unique_ptr<PipelineThread> pipelineThread; // runs what pipeline does
    // Declared last, so gone first: their sinks stop drawing before the video area's window goes.
    std::list<std::unique_ptr<PipelineThread>> finishingPipelines;
};
