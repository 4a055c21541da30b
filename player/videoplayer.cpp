#include "player/videoplayer.h"

#include "export/clippanel.h"
#include "pipeline/stalledpreroll.h"
#include "pipeline/urlmask.h"
#include "player/frameonscreen.h"
#include "player/streamclock.h"
#include "timeline/recordingtimeline.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <limits>

VideoPlayer::VideoPlayer(QWidget *parent)
    : QWidget(parent)
    , rtspUrl(QStringLiteral("rtsp://127.0.0.1/replay/RI1_CAM-1-VIDEO-1"))
{
    auto *debugButton = new QPushButton(tr("?"), this);
    connect(debugButton, &QPushButton::clicked, this, &VideoPlayer::debugSlot);

    stopButton = new QPushButton(this);
    stopButton->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    stopButton->setEnabled(false);
    connect(stopButton, &QPushButton::clicked, this, &VideoPlayer::stop);

    playPauseButton = new QPushButton(this);
    playPauseButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    connect(playPauseButton, &QAbstractButton::clicked, this, &VideoPlayer::playPause);

    backButton = new QPushButton(QStringLiteral("- 10s"), this);
    backButton->setEnabled(false);
    connect(backButton, &QPushButton::clicked, this, &VideoPlayer::seekBackward10);

    forwardButton = new QPushButton(QStringLiteral("+ 10s"), this);
    forwardButton->setEnabled(false);
    connect(forwardButton, &QPushButton::clicked, this, &VideoPlayer::seekForward10);

    previousFrameButton = new QPushButton(QStringLiteral("|<"), this);
    connect(previousFrameButton, &QPushButton::clicked, this, &VideoPlayer::previousFrame);

    nextFrameButton = new QPushButton(QStringLiteral(">|"), this);
    connect(nextFrameButton, &QPushButton::clicked, this, &VideoPlayer::nextFrame);

    snapshotButton = new QPushButton(QStringLiteral("Snapshot"), this);
    connect(snapshotButton, &QPushButton::clicked, this, &VideoPlayer::snapshot);

    auto *tcpOption = new QCheckBox(QStringLiteral("Use TCP protocol"), this);
    tcpOption->setChecked(tcpTransport);
    connect(tcpOption, &QCheckBox::toggled, this, &VideoPlayer::useTcp);

    auto *rateControlOption = new QCheckBox(QStringLiteral("Disable rate control"), this);
    rateControlOption->setChecked(!rateControl);
    connect(rateControlOption, &QCheckBox::toggled, this, &VideoPlayer::disableRateControl);

    auto *frameModeBox = new QComboBox(this);
    frameModeBox->addItems({QStringLiteral("All"), QStringLiteral("Predicted"), QStringLiteral("Intra")});
    connect(frameModeBox, &QComboBox::textActivated, this, &VideoPlayer::setFrameMode);

    auto *intraIntervalBox = new QSpinBox(this);
    intraIntervalBox->setValue(1);
    intraIntervalBox->setEnabled(false);

    auto *urlEdit = new QLineEdit(rtspUrl, this);
    connect(urlEdit, &QLineEdit::textEdited, this, &VideoPlayer::setRtspUrl);

    auto *speedBox = new QDoubleSpinBox(this);
    speedBox->setRange(0.0, 32.0);
    speedBox->setSingleStep(0.1);
    speedBox->setValue(transport.playbackSpeed);
    connect(speedBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &VideoPlayer::setPlaybackSpeed);

    auto *reverseOption = new QCheckBox(QStringLiteral("Reverse playback"), this);
    reverseOption->setChecked(transport.reversePlayback);
    connect(reverseOption, &QCheckBox::toggled, this, &VideoPlayer::setReversePlayback);

    positionLabel = new QLabel(QStringLiteral("No position"), this);
    positionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    positionLabel->setCursor(Qt::IBeamCursor);

    auto *positionTimer = new QTimer(this);
    positionTimer->setInterval(100);
    connect(positionTimer, &QTimer::timeout, this, &VideoPlayer::updatePosition);
    positionTimer->start();

    positionEdit = new QDateTimeEdit(this);
    positionEdit->setDisplayFormat(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"));
    // Later instants have no stream clock time.
    positionEdit->setMaximumDateTime(dateTimeFromStreamClock(std::numeric_limits<gint64>::max()));
    connect(positionEdit, &QDateTimeEdit::editingFinished, this, &VideoPlayer::seekToPosition);

    timeline = new RecordingTimeline(this);
    connect(timeline, &RecordingTimeline::seekRequested, this, &VideoPlayer::goTo);

    clipPanel = new ClipPanel([this] { return timeOnScreen(videoSink); },
                              [this] {
                                  return ClipSource{rtspUrl, streamCredentials, pipeline && transport.isLive()};
                              },
                              this);
    connect(clipPanel, &ClipPanel::marksChanged, timeline,
            [this] { timeline->setMarks(clipPanel->markIn(), clipPanel->markOut()); });

    videoWidget = new QWidget(this);
    videoWidget->setMinimumHeight(240);
    // The sink draws into the widget's own native window. Made with the window rather than at the
    // first play, it no longer holds that click.
    videoWidget->setAttribute(Qt::WA_NativeWindow);

    auto *settingsForm = new QFormLayout;
    settingsForm->addWidget(tcpOption);
    settingsForm->addWidget(rateControlOption);
    settingsForm->addRow(QStringLiteral("Frame mode"), frameModeBox);
    settingsForm->addRow(QStringLiteral("Intra frames interval"), intraIntervalBox);
    settingsForm->addRow(QStringLiteral("Rtsp URL"), urlEdit);
    settingsForm->addRow(QStringLiteral("Playback speed"), speedBox);
    settingsForm->addWidget(reverseOption);

    auto *controlRow = new QHBoxLayout;
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->addWidget(debugButton);
    controlRow->addWidget(backButton);
    controlRow->addWidget(stopButton);
    controlRow->addWidget(playPauseButton);
    controlRow->addWidget(previousFrameButton);
    controlRow->addWidget(nextFrameButton);
    controlRow->addWidget(forwardButton);
    controlRow->addWidget(snapshotButton);
    controlRow->addStretch(0);

    auto *windowLayout = new QVBoxLayout(this);
    windowLayout->addLayout(settingsForm);
    windowLayout->addWidget(videoWidget, 1);
    windowLayout->addWidget(positionLabel);
    windowLayout->addWidget(positionEdit);
    windowLayout->addWidget(timeline);
    windowLayout->addWidget(clipPanel);
    windowLayout->addLayout(controlRow);

    stepsIdle = new QTimer(this);
    stepsIdle->setSingleShot(true);
    connect(stepsIdle, &QTimer::timeout, this, &VideoPlayer::pauseAfterSteps);

    addKeys();
}

VideoPlayer::~VideoPlayer()
{
    // The editor loses focus as the widgets go, and would seek on a half-destroyed player.
    disconnect(positionEdit, nullptr, this, nullptr);
    if (pipeline)
        releasePipeline();
}

void VideoPlayer::releasePipeline()
{
    // The watch holds the bus and would call back into this player after it is gone.
    GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    g_signal_handlers_disconnect_by_data(bus.get(), this);
    gst_bus_remove_signal_watch(bus.get());
    pipelineCalls->cutOff();
    // Stopping takes a while on the pipeline's thread; the window shows none of it.
    const GstPadPtr sinkPad(gst_element_get_static_pad(videoSink, "sink"));
    gst_pad_add_probe(
        sinkPad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    // No more steps reported; a held frame goes on, into the probe above.
    stepGate.reset();
    pipelineThread->finish();
    finishingPipelines.remove_if(
        [](const std::unique_ptr<PipelineThread> &finishing) { return finishing->finished(); });
    finishingPipelines.push_back(std::move(pipelineThread));
    pipeline.reset();
    videoSink = nullptr;
}

void VideoPlayer::changeState(GstState state)
{
    const GstElement *requesting = pipeline.get();
    pipelineThread->post(std::string("the change to ") + gst_element_state_get_name(state),
                         [this, requesting, state](GstElement *running) {
                             const GstStateChangeReturn result = gst_element_set_state(running, state);
                             // Waiting for a frame before it plays: see playSources.
                             if (state == GST_STATE_PLAYING && result == GST_STATE_CHANGE_ASYNC)
                                 playSources(running);
                             if (result == GST_STATE_CHANGE_FAILURE)
                                 QMetaObject::invokeMethod(
                                     this, [this, requesting, state] { stateRefused(requesting, state); },
                                     Qt::QueuedConnection);
                         });
}

void VideoPlayer::stateRefused(const GstElement *refusingPipeline, GstState state)
{
    if (refusingPipeline != pipeline.get()) // released since
        return;
    releasePipeline();
    playing = false;
    qWarning("The pipeline refused to change state to %s", gst_element_state_get_name(state));
    // Quit once the current command has returned, and report the failure in the exit status.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(EXIT_FAILURE); });
}

void VideoPlayer::play()
{
    if (!pipeline && !setGstRtspVideo())
        return;

    const bool afterSteps = endSteps();
    // The first seek waits for the stream to play (pipelinePlaying), rather than this command.
    changeState(GST_STATE_PLAYING);

    playPauseButton->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    stopButton->setEnabled(true);
    backButton->setEnabled(true);
    forwardButton->setEnabled(true);
    previousFrameButton->setEnabled(true);
    nextFrameButton->setEnabled(true);
    playing = true;
    // Steps may have left the pipeline playing, so that it reports no new start: the seek that
    // sets the frames' times right again goes now, after the state change.
    if (afterSteps)
        pipelinePlaying();
}

void VideoPlayer::pipelinePlaying()
{
    // Paused again meanwhile: the seeks go on waiting.
    if (!pipeline || !playing || !transport.waitingForPlay())
        return;
    // Applies the speed, direction and frame mode, and any seek asked for meanwhile.
    // A live stream plays as the server sends it.
    if (transport.resume() && !transport.isLive())
        send_playback_speed_seek_event(0, false);
}

void VideoPlayer::pause()
{
    showPaused();
    if (pipeline)
        changeState(GST_STATE_PAUSED);
}

void VideoPlayer::showPaused()
{
    qDebug() << "PAUSE called";
    if (pipeline)
        transport.hold();
    playing = false;
    playPauseButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
}

void VideoPlayer::playPause()
{
    if (playing) {
        qDebug() << "toggle: play --> pause";
        pause();
    } else {
        qDebug() << "toggle: pause --> play";
        play();
    }
}

void VideoPlayer::stop()
{
    qDebug() << "[STOP function] called";
    if (pipeline) {
        qDebug() << "[STOP function] detected a running pipeline";
        releasePipeline();
        qDebug() << "[STOP function] stopped and dropped pipeline";
    } else {
        qDebug() << "[STOP function] no running pipeline";
    }
    playing = false;
    playPauseButton->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    videoWidget->repaint();
    stopButton->setEnabled(false);
    backButton->setEnabled(false);
    forwardButton->setEnabled(false);
    previousFrameButton->setEnabled(false);
    nextFrameButton->setEnabled(false);
}

void VideoPlayer::useTcp(bool value)
{
    tcpTransport = value;
}

void VideoPlayer::disableRateControl(bool is_disabled)
{
    rateControl = !is_disabled;
}

void VideoPlayer::setRtspUrl(const QString &url)
{
    qDebug() << "setRtspUrl: " << maskPassword(url);
    rtspUrl = url;
    streamCredentials.reset();
}
