/*
 * Builds the player window and turns its buttons, fields and timeline into calls on the playback
 * sessions, one for each camera. The first session is made with the window; further ones live in
 * moreCameras, and applyCameras() fits them to the URL fields when play starts with no stream
 * open. User actions go through the group in cameras, so they reach the sessions it holds at that
 * time. The sessions answer by signals, which move the timeline, the status line, the captions and
 * the buttons. The group must let go of a session before its tile is destroyed.
 */
#include "player/videoplayer.h"

#include "export/clippanel.h"
#include "pipeline/streamclock.h"
#include "pipeline/urlmask.h"
#include "player/camerafields.h"
#include "player/streamstatus.h"
#include "timeline/recordingtimeline.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <limits>

// Makes the widgets first, then the layouts that hold them, and at the end gives the group its
// first camera and connects the session's signals. arrangeTiles() counts the group's cameras, so
// setCameras() has to come before it.
VideoPlayer::VideoPlayer(QWidget *parent)
    : QWidget(parent)
    , output(std::make_unique<WidgetOutput>())
    , session(std::make_unique<PlaybackSession>(*output))
{
    // Set before the URL field is made, as the field takes its first text from the session.
    session->setUrl(QStringLiteral("rtsp://127.0.0.1/replay/RI1_CAM-1-VIDEO-1"));

    auto *debugButton = new QPushButton(tr("?"), this);
    connect(debugButton, &QPushButton::clicked, this, &VideoPlayer::debugSlot);
    debugButton->setToolTip(QStringLiteral("Print the state of the stream's elements and the settings to the log"));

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
    // Set before the connection is made, so that showing the session's own value does not call the
    // slot. The rate control, speed and reverse fields below keep the same order.
    tcpOption->setChecked(session->tcp());
    connect(tcpOption, &QCheckBox::toggled, this, &VideoPlayer::useTcp);
    tcpOption->setToolTip(QStringLiteral("Receive over TCP, in replay mode: speeds, reverse, frame modes and positions "
                                         "reach the server. Applies at the next play after Stop"));

    auto *rateControlOption = new QCheckBox(QStringLiteral("Disable rate control"), this);
    // The box says the opposite of the setting: it is checked when the session's rate control is
    // off. disableRateControl() turns the value round again on the way back.
    rateControlOption->setChecked(!session->rateControl());
    connect(rateControlOption, &QCheckBox::toggled, this, &VideoPlayer::disableRateControl);
    rateControlOption->setToolTip(
        QStringLiteral("Let the server send as fast as the connection takes. Applies at the next play after Stop"));

    auto *frameModeBox = new QComboBox(this);
    frameModeBox->addItems({QStringLiteral("All"), QStringLiteral("Predicted"), QStringLiteral("Intra")});
    connect(frameModeBox, &QComboBox::textActivated, this, &VideoPlayer::setFrameMode);
    frameModeBox->setToolTip(
        QStringLiteral("Which frames the server sends: all, all but B-frames, or key frames only"));

    auto *intraIntervalBox = new QSpinBox(this);
    intraIntervalBox->setValue(1);
    intraIntervalBox->setEnabled(false);
    intraIntervalBox->setToolTip(QStringLiteral("Not in use"));

    auto *urlEdit = new QLineEdit(session->url(), this);
    // textEdited comes only from the user's typing, not from a text set by the program.
    connect(urlEdit, &QLineEdit::textEdited, this, &VideoPlayer::setRtspUrl);
    urlEdit->setToolTip(QStringLiteral("The stream's RTSP URL. Applies at the next play after Stop"));

    auto *speedBox = new QDoubleSpinBox(this);
    speedBox->setRange(0.0, 32.0);
    speedBox->setSingleStep(0.1);
    speedBox->setValue(session->speed());
    // The spin box reports while the user types, not only at Return: typing 16 passes on 1 first,
    // if that is a change, and then 16.
    connect(speedBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &VideoPlayer::setPlaybackSpeed);
    speedBox->setToolTip(QStringLiteral("Playback speed, 0 to 32; at 0 the picture holds"));

    auto *reverseOption = new QCheckBox(QStringLiteral("Reverse playback"), this);
    reverseOption->setChecked(session->reverse());
    connect(reverseOption, &QCheckBox::toggled, this, &VideoPlayer::setReversePlayback);
    reverseOption->setToolTip(QStringLiteral("Play backwards"));

    positionLabel = new QLabel(QStringLiteral("No position"), this);
    positionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    positionLabel->setCursor(Qt::IBeamCursor);

    // Runs from the start and in every state, ten times a second, so updatePosition() must cope
    // with there being no stream.
    auto *positionTimer = new QTimer(this);
    positionTimer->setInterval(100);
    connect(positionTimer, &QTimer::timeout, this, &VideoPlayer::updatePosition);
    positionTimer->start();

    positionEdit = new PositionEditor(this);
    positionEdit->setDisplayFormat(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"));
    // Later instants have no stream clock time.
    positionEdit->setMaximumDateTime(dateTimeFromStreamClock(std::numeric_limits<gint64>::max()));
    // This signal comes at Return and also when the editor loses focus, so leaving the field can
    // seek too.
    connect(positionEdit, &QDateTimeEdit::editingFinished, this, &VideoPlayer::seekToPosition);

    timeline = new RecordingTimeline(this);
    // The group's frame steps end before the cameras are sent elsewhere, as they do in play(),
    // pause() and stop().
    connect(timeline, &RecordingTimeline::seekRequested, this, [this](gint64 position) {
        cameras.leaveSteps();
        forEachCamera([position](PlaybackSession &camera) { camera.goTo(position); });
    });

    // The panel gets functions instead of values, so each call reads the frame and the cameras as
    // they are at that moment. The frame is the first camera's, while the sources cover the whole
    // group, in its order.
    clipPanel = new ClipPanel([this] { return session->frameOnScreen(); },
                              [this] {
                                  std::vector<ClipSource> sources;
                                  for (PlaybackSession *camera : cameras.cameras())
                                      sources.push_back({camera->url(), camera->credentials(), camera->isLive()});
                                  return sources;
                              },
                              this);
    connect(clipPanel, &ClipPanel::marksChanged, timeline,
            [this] { timeline->setMarks(clipPanel->markIn(), clipPanel->markOut()); });
    connect(clipPanel, &ClipPanel::said, this, &VideoPlayer::tell);

    statusLine = new QLabel(QStringLiteral("Stopped."), this);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    // Left to itself, a label guesses whether its text is markup; a message with angle brackets in
    // it has to appear as it is.
    statusLine->setTextFormat(Qt::PlainText);
    statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);

    videoWidget = new QWidget(this);
    videoWidget->setMinimumHeight(240);
    // The sink draws into the widget's own native window. Made with the window rather than at the
    // first play, it no longer holds that click.
    videoWidget->setAttribute(Qt::WA_NativeWindow);
    output->showIn(videoWidget);
    fullScreen = new FullScreen(this, videoWidget);
    firstCaption = new TileCaption(this);
    // A camera on its own has the status line; arrangeTiles() shows the caption once there are
    // several.
    firstCaption->hide();
    fullScreen->addTile(videoWidget, firstCaption);

    auto *settingsForm = new QFormLayout;
    settingsForm->addWidget(tcpOption);
    settingsForm->addWidget(rateControlOption);
    settingsForm->addRow(QStringLiteral("Frame mode"), frameModeBox);
    settingsForm->addRow(QStringLiteral("Intra frames interval"), intraIntervalBox);
    // Taken before the URL row is added: the four rows above make the count 4, which is the index
    // the next row gets. Rows put in above this line move the number with them.
    const int urlRow = settingsForm->rowCount();
    cameraFields = new CameraFields(settingsForm, urlRow, this);
    auto *urlLine = new QHBoxLayout;
    urlLine->addWidget(urlEdit, 1);
    urlLine->addWidget(cameraFields->addButton());
    settingsForm->addRow(QStringLiteral("Rtsp URL"), urlLine);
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
    videoGrid = new QGridLayout;
    videoGrid->setContentsMargins(0, 0, 0, 0);
    windowLayout->addLayout(videoGrid, 1);
    windowLayout->addWidget(positionLabel);
    windowLayout->addWidget(positionEdit);
    windowLayout->addWidget(timeline);
    windowLayout->addWidget(clipPanel);
    windowLayout->addWidget(statusLine);
    windowLayout->addLayout(controlRow);

    // These are the buttons that need an open stream, switched together by enableStreamButtons().
    // Play is left out because it is what opens one.
    streamButtons = {stopButton, backButton, forwardButton, previousFrameButton, nextFrameButton};
    cameras.setCameras({session.get()});
    arrangeTiles();
    followSession();
    addKeys();
    addToolTips();
}

VideoPlayer::~VideoPlayer()
{
    // The editor loses focus as the widgets go, and would seek on a half-destroyed player.
    disconnect(positionEdit, nullptr, this, nullptr);
}

// Called once, from the constructor, as the first session stays while other cameras come and go.
// Those get their connections in applyCameras() when their tiles are made.
void VideoPlayer::followSession()
{
    connect(session.get(), &PlaybackSession::stateChanged, this, &VideoPlayer::showState);
    showStepsOf(*session);
    connect(session.get(), &PlaybackSession::streamOpened, timeline, &RecordingTimeline::clear);
    connect(session.get(), &PlaybackSession::extentDescribed, timeline, &RecordingTimeline::setExtent);
    connect(session.get(), &PlaybackSession::liveDescribed, timeline, &RecordingTimeline::setLive);
    connect(session.get(), &PlaybackSession::holeCrossed, timeline, &RecordingTimeline::addHole);
    connect(session.get(), &PlaybackSession::rangePlayed, timeline, &RecordingTimeline::addPlayedRange);
    connect(session.get(), &PlaybackSession::credentialsWanted, this, &VideoPlayer::askForCredentials);
    connect(session.get(), &PlaybackSession::stateRefused, this, [] {
        // Quit once the current command has returned, and report the failure in the exit status.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(EXIT_FAILURE); });
    });

    streamstatus::follow(*session, this, [this](const QString &status) { tell(status); });
    // Connected separately because streamstatus::follow() leaves the refusals of a live stream to
    // its caller.
    connect(session.get(), &PlaybackSession::refusedLive, this, [this] { tell(streamstatus::ofLive()); });
}

// The first camera's session and the clip panel share this line, so the latest message replaces
// the one before it, whichever of them it came from.
void VideoPlayer::tell(const QString &status)
{
    statusLine->setText(status);
}

void VideoPlayer::showState(PlaybackSession::State state)
{
    // Some states have no words of their own; the text that stands, such as the reason for a
    // failure, is then kept.
    const QString said = streamstatus::ofState(state, serverOf(session->url()));
    if (!said.isEmpty())
        tell(said);
    // repaint() paints at once, where update() would wait for the event loop.
    if (state == PlaybackSession::State::Stopped || state == PlaybackSession::State::Failed)
        videoWidget->repaint();
    showControls();
}

void VideoPlayer::showControls()
{
    // The window plays while any camera does, and takes seeks and steps while any is open; after
    // the end of the recording the last frame stays, and seeks and steps go on from it.
    playPauseButton->setIcon(style()->standardIcon(isPlaying() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    enableStreamButtons(anyCameraOpen());
}

// While this is false, play() may rebuild the list of cameras.
bool VideoPlayer::anyCameraOpen() const
{
    const auto &all = cameras.cameras();
    return std::any_of(all.begin(), all.end(), [](const PlaybackSession *camera) { return camera->isOpen(); });
}

// One playing camera is enough: with one playing and another paused, the button shows pause, and a
// press pauses them all.
bool VideoPlayer::isPlaying() const
{
    const auto &all = cameras.cameras();
    return std::any_of(all.begin(), all.end(), [](const PlaybackSession *camera) { return camera->isPlaying(); });
}

// Picks the camera whose position stands for the whole view: a playing one that the group does not
// count as waiting, else an open one that is not waiting, else any open one. If camera 1 plays but
// waits and camera 2 plays, camera 2 is chosen. Null when no camera is open.
const PlaybackSession *VideoPlayer::viewCamera() const
{
    // Searches in the group's order, so of several that fit, the camera with the lowest number
    // wins.
    const auto first = [this](const std::function<bool(const PlaybackSession *)> &chosen) {
        const auto &all = cameras.cameras();
        const auto found = std::find_if(all.begin(), all.end(), chosen);
        return found == all.end() ? nullptr : *found;
    };
    const PlaybackSession *shown
        = first([this](const PlaybackSession *camera) { return camera->isPlaying() && !cameras.waits(camera); });
    if (!shown)
        shown = first([this](const PlaybackSession *camera) { return camera->isOpen() && !cameras.waits(camera); });
    if (!shown)
        shown = first([](const PlaybackSession *camera) { return camera->isOpen(); });
    return shown;
}

// Empty in two cases: no camera is open, or the chosen one has no position yet.
std::optional<gint64> VideoPlayer::viewInstant() const
{
    const PlaybackSession *camera = viewCamera();
    return camera ? camera->position() : std::nullopt;
}

void VideoPlayer::enableStreamButtons(bool enabled)
{
    for (QPushButton *button : streamButtons)
        button->setEnabled(enabled);
}

// Opens whatever is not open and then plays every camera, so it serves for a first start, for
// going on after a pause and for bringing back a camera that failed.
void VideoPlayer::play()
{
    cameras.leaveSteps();
    // A camera opened again, after a failure, joins the others where they are.
    const std::optional<gint64> instant = viewInstant();
    // Only with every stream closed can the cameras be fitted to the URL fields, since that may
    // destroy sessions and their views.
    if (!anyCameraOpen()) {
        applyCameras();
        if (!setGstRtspVideo())
            return;
    }
    for (PlaybackSession *camera : cameras.cameras()) {
        if (camera->isOpen())
            continue;
        if (!camera->open())
            return;
        // The instant was read before the loop because a camera opened here could itself become
        // the view's camera. From a full stop it is empty, and no seek is asked for.
        if (instant)
            camera->seek(*instant, true);
    }
    forEachCamera([](PlaybackSession &camera) { camera.play(); });
}

void VideoPlayer::pause()
{
    cameras.leaveSteps();
    forEachCamera([](PlaybackSession &camera) { camera.pause(); });
}

void VideoPlayer::playPause()
{
    if (isPlaying()) {
        qDebug() << "toggle: play --> pause";
        pause();
    } else {
        qDebug() << "toggle: pause --> play";
        play();
    }
}

// Both branches stop every camera and differ only in what they log. The first session may be
// closed after a failure while others still run, so its state must not decide whether they are
// stopped.
void VideoPlayer::stop()
{
    qDebug() << "[STOP function] called";
    cameras.leaveSteps();
    if (session->isOpen()) {
        qDebug() << "[STOP function] detected a running pipeline";
        forEachCamera([](PlaybackSession &camera) { camera.stop(); });
        qDebug() << "[STOP function] stopped and dropped pipeline";
    } else {
        qDebug() << "[STOP function] no running pipeline";
        forEachCamera([](PlaybackSession &camera) { camera.stop(); });
    }
}

// Reaches the cameras now in the group; those added later copy the first session's value in
// applyCameras().
void VideoPlayer::useTcp(bool value)
{
    forEachCamera([value](PlaybackSession &camera) { camera.setTcp(value); });
}

void VideoPlayer::disableRateControl(bool is_disabled)
{
    forEachCamera([is_disabled](PlaybackSession &camera) { camera.setRateControl(!is_disabled); });
}

void VideoPlayer::forEachCamera(const std::function<void(PlaybackSession &)> &action)
{
    for (PlaybackSession *camera : cameras.cameras())
        action(*camera);
}

// Fits the further cameras to the URL fields, keeping tiles that can be used again, and copies the
// first session's settings to them. play() calls it only while no stream is open.
void VideoPlayer::applyCameras()
{
    QStringList urls = cameraFields->urls();
    // Fields left empty do not count, as Qt holds a null string equal to an empty one. The URLs
    // after them move up: a, empty, b gives two cameras, a and b.
    urls.removeAll(QString());
    // The group lets go of the cameras before any of them goes.
    cameras.setCameras({session.get()});
    // Tiles go from the back, so those that stay keep their place and with it the lane number held
    // in their connections. With three tiles and one URL, the last two go.
    while (moreCameras.size() > size_t(urls.size()))
        moreCameras.pop_back();
    while (moreCameras.size() < size_t(urls.size())) {
        moreCameras.push_back(std::make_unique<CameraTile>(this));
        CameraTile &tile = *moreCameras.back();
        fullScreen->addTile(tile.view, tile.caption);
        // The size after the push is the lane: the first further camera gets 1, as lane 0 belongs
        // to the first session.
        followOnTimeline(*tile.session, int(moreCameras.size()));
        showStepsOf(*tile.session);
        // Unlike the first session's, these states are not written to the status line; the tile's
        // caption tells them.
        connect(tile.session.get(), &PlaybackSession::stateChanged, this,
                [this, view = tile.view](PlaybackSession::State state) {
                    if (state == PlaybackSession::State::Stopped || state == PlaybackSession::State::Failed)
                        view->repaint();
                    showControls();
                });
    }
    timeline->setLaneCount(urls.size() + 1);
    std::vector<PlaybackSession *> all{session.get()};
    // A stream on its own may skip the holes in its recording. Beside others none does, so that
    // the cameras can keep to one instant and a caption can say that its camera has no recording
    // there.
    session->setHolesSkipped(urls.isEmpty());
    for (int i = 0; i < urls.size(); ++i) {
        PlaybackSession &camera = *moreCameras[size_t(i)]->session;
        if (camera.url() != urls[i])
            camera.setUrl(urls[i]);
        // A camera of the first one's server takes its credentials, unless its URL has its own.
        if (serverOf(urls[i]) == serverOf(session->url()) && QUrl(urls[i]).userInfo().isEmpty())
            camera.setCredentials(session->credentials());
        // Copied on each call, because a new tile has seen none of the user's earlier changes to
        // these settings.
        camera.setTcp(session->tcp());
        camera.setRateControl(session->rateControl());
        camera.setHolesSkipped(false);
        camera.setSpeed(session->speed());
        camera.setReverse(session->reverse());
        camera.setFrameMode(session->frameModeFlags());
        all.push_back(&camera);
    }
    // The group has to be complete before the tiles are arranged, since the grid and the captions
    // are filled from its list.
    cameras.setCameras(all);
    arrangeTiles();
}

// Each camera reports its own steps, but only the one that stands for the view may move the
// position display. The captured reference is to the sender itself, so the connection ends with
// it.
void VideoPlayer::showStepsOf(const PlaybackSession &camera)
{
    connect(&camera, &PlaybackSession::stepShown, this, [this, &camera](gint64 position) {
        if (viewCamera() == &camera)
            showPosition(position);
    });
}

// Does for a further camera what followSession() does for the first, with the lane fixed in each
// connection.
void VideoPlayer::followOnTimeline(PlaybackSession &camera, int lane)
{
    connect(&camera, &PlaybackSession::streamOpened, timeline, [this, lane] { timeline->clearLane(lane); });
    connect(&camera, &PlaybackSession::extentDescribed, timeline,
            [this, lane](const Extent &extent) { timeline->setLaneExtent(lane, extent); });
    connect(&camera, &PlaybackSession::holeCrossed, timeline,
            [this, lane](gint64 from, gint64 to) { timeline->addLaneHole(lane, from, to); });
    connect(&camera, &PlaybackSession::rangePlayed, timeline,
            [this, lane](const Extent &range) { timeline->addLanePlayedRange(lane, range); });
}

// Index 0 is the first camera, kept outside moreCameras, so index 2 is moreCameras[1]. The index
// must be below the number of cameras.
TileCaption *VideoPlayer::captionOf(size_t camera) const
{
    return camera == 0 ? firstCaption : moreCameras[camera - 1]->caption;
}

void VideoPlayer::arrangeTiles()
{
    // takeAt() hands over the layout item, which has to be deleted here; the widget it held lives
    // on and is placed again below.
    while (QLayoutItem *item = videoGrid->takeAt(0))
        delete item;
    // A grid layout never gives up rows, so stretch left from an arrangement with more cameras
    // would keep empty space below the pictures.
    for (int row = 0; row < videoGrid->rowCount(); ++row)
        videoGrid->setRowStretch(row, 0);
    const int count = int(cameras.cameras().size());
    // One camera fills the width, two to four stand in two columns, and five or more in three.
    const int columns = count == 1 ? 1 : count <= 4 ? 2 : 3;
    const bool several = count > 1;
    for (int i = 0; i < count; ++i) {
        QWidget *view = i == 0 ? videoWidget : moreCameras[size_t(i - 1)]->view;
        TileCaption *caption = captionOf(size_t(i));
        // Each line of tiles takes two grid rows, picture above caption. The fifth of five cameras
        // has i = 4 and three columns: its picture goes to row 2, column 1, and its caption to row
        // 3.
        const int row = 2 * (i / columns);
        videoGrid->addWidget(view, row, i % columns);
        videoGrid->addWidget(caption, row + 1, i % columns);
        // Only the picture's row stretches, so the captions keep their own height.
        videoGrid->setRowStretch(row, 1);
        // Repeating this for a session already followed is harmless: the caption keeps its
        // connections and says its last text again, with the number it has now.
        caption->follow(i + 1, cameras.cameras()[size_t(i)]);
        view->show();
        caption->setVisible(several);
    }
}

void VideoPlayer::setRtspUrl(const QString &url)
{
    // A URL can carry a password, and each edit of the field comes through here, so the log gets
    // it masked.
    qDebug() << "setRtspUrl: " << maskPassword(url);
    session->setUrl(url);
    // The marks were made on another stream.
    clipPanel->clearMarks();
}
