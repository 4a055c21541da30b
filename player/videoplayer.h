#pragma once

#include "engine/cameragroup.h"
#include "engine/playbacksession.h"
#include "pipeline/pluginpreload.h"
#include "player/cameratile.h"
#include "player/credentialsdialog.h"
#include "player/fullscreen.h"
#include "player/positioneditor.h"
#include "player/widgetoutput.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class CameraFields;
class ClipPanel;
class QGridLayout;
class RecordingTimeline;
class QLabel;
class QPushButton;

// The player window: every control, and what they show of the stream its session plays.
class VideoPlayer : public QWidget
{
    Q_OBJECT

public:
    explicit VideoPlayer(QWidget *parent = nullptr);
    ~VideoPlayer() override;

    // Any camera plays.
    bool isPlaying() const;
    GstElement *currentPipeline() const { return session->currentPipeline(); }
    // Each camera's session, the first camera's first.
    const std::vector<PlaybackSession *> &cameraSessions() const { return cameras.cameras(); }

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
    void addToolTips();
    void followSession();
    void tell(const QString &status);
    // The play/pause icon and the buttons that need a stream, as the stream's state has them.
    void showState(PlaybackSession::State state);
    void showControls();
    bool anyCameraOpen() const;
    // The camera whose wall-clock instant the window shows: a playing camera, else an open one;
    // one waiting for the others to reach its recording only when no other is open.
    const PlaybackSession *viewCamera() const;
    std::optional<gint64> viewInstant() const;
    // Its steps' frames move the position, while it is the view's camera.
    void showStepsOf(const PlaybackSession &camera);
    void enableStreamButtons(bool enabled);
    // The server refused the stream for want of credentials: asks for them, if the URL has none.
    void askForCredentials();
    bool setGstRtspVideo();
    void send_playback_speed_seek_event(gint64 offset, bool absolute);
    void showPosition(gint64 position);
    // What became of the snapshot of one camera; nameSuffix tells it from the others'.
    QString saveSnapshot(const PlaybackSession &camera, const QString &nameSuffix);
    // The cameras of the URL fields, each in a tile of its own, at the next opening.
    void applyCameras();
    void arrangeTiles();
    // The caption under a camera's tile, the first camera's first.
    TileCaption *captionOf(size_t camera) const;
    // What a camera after the first tells of its recording goes into its lane of the timeline.
    void followOnTimeline(PlaybackSession &camera, int lane);
    void forEachCamera(const std::function<void(PlaybackSession &)> &action);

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
    // Enabled by play, disabled by stop.
    std::array<QPushButton *, 5> streamButtons{};
    QLabel *positionLabel;
    PositionEditor *positionEdit;
    RecordingTimeline *timeline;
    ClipPanel *clipPanel;
    // What happens to the stream, in words.
    QLabel *statusLine;
    FullScreen *fullScreen;
    QPointer<CredentialsDialog> credentialsDialog;
    CameraFields *cameraFields;
    QGridLayout *videoGrid;
    // The first camera's caption, shown once there are several.
    TileCaption *firstCaption;
    std::unique_ptr<WidgetOutput> output;
    // Declared last, so gone first, as members go before the widgets: their sinks stop drawing
    // before the video area's windows go.
    std::unique_ptr<PlaybackSession> session;
    std::vector<std::unique_ptr<CameraTile>> moreCameras;
    CameraGroup cameras;
};
