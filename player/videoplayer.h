#pragma once

#include "pipeline/gsthandles.h"

#include <QString>
#include <QWidget>

class QDateTimeEdit;
class QLabel;
class QPushButton;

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

private:
    void createPipeline();
    void setGstRtspVideo();
    void releasePipeline();
    bool changeState(GstState state);
    void send_playback_speed_seek_event(gint64 offset, bool absolute);
    bool queryPosition(gint64 *position) const;
    GstEventPtr sinkSegment() const; // none after a flush, until the stream sends a new one

    QWidget *videoWidget;
    QPushButton *stopButton;
    QPushButton *playPauseButton;
    QPushButton *backButton;
    QPushButton *forwardButton;
    QPushButton *nextFrameButton;
    QLabel *positionLabel;
    QDateTimeEdit *positionEdit;
    bool playing = false;
    GstElementPtr pipeline;
    GstElement *videoSink = nullptr; // borrowed: lives as long as pipeline
    bool tcpTransport = true;
    bool rateControl = true;
    gint32 frameModeFlags = GST_SEEK_FLAG_TRICKMODE;
    QString rtspUrl;
    double playbackSpeed = 1.0;
    bool reversePlayback = false;
    bool stopSet = false; // the stream has an end from a backwards seek
};
