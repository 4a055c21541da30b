#include "cadence.h"
#include "pipeline/streamclock.h"
#include "stallingproxy.h"
#include "timeline/recordingtimeline.h"
#include "usersession.h"

#include <QtTest>

#include <algorithm>
#include <map>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 oneFrame = gint64(frameTime);
constexpr int cameraCount = 4;

QLineEdit *cameraField(VideoPlayer &player, int camera)
{
    return player.findChild<QLineEdit *>(QStringLiteral("cameraUrl%1").arg(camera));
}

// The caption under a camera's tile, found by what it says.
QLabel *captionOf(VideoPlayer &player, int camera)
{
    QLabel *caption = nullptr;
    for (QLabel *label : player.findChildren<QLabel *>())
        if (label->text().startsWith(QStringLiteral("Camera %1: ").arg(camera)))
            caption = label;
    return caption;
}

// A frame meter on each of the first cameras' sinks.
std::vector<std::unique_ptr<FrameMeter>> metersOf(VideoPlayer &player, int cameras = cameraCount)
{
    std::vector<std::unique_ptr<FrameMeter>> meters;
    for (PlaybackSession *camera : player.cameraSessions())
        if (int(meters.size()) < cameras)
            meters.push_back(std::make_unique<FrameMeter>(camera->currentPipeline(), camera->videoSink()));
    return meters;
}

QString describe(const std::vector<std::optional<gint64>> &frames)
{
    QStringList each;
    for (const std::optional<gint64> &frame : frames)
        each << (frame ? QString::number(double(*frame - archiveStart) / second, 'f', 3) : QStringLiteral("none"));
    return each.join(QLatin1Char(' '));
}

// How far apart the tiles' frames were, sampled every 10 ms over a span of wall time.
struct Agreement
{
    int samples = 0;
    int allAlike = 0;
    int beyondOneFrame = 0;
    gint64 widest = 0;
    QString widestSeen;
};

Agreement sampleTiles(VideoPlayer &player, int spanMs, int cameras = cameraCount)
{
    Agreement agreement;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < spanMs) {
        const std::vector<std::optional<gint64>> frames = framesShown(player, cameras);
        if (std::all_of(frames.begin(), frames.end(), [](const std::optional<gint64> &frame) { return bool(frame); })) {
            const auto [low, high] = std::minmax_element(frames.begin(), frames.end());
            const gint64 apart = **high - **low;
            ++agreement.samples;
            if (apart < oneFrame / 8)
                ++agreement.allAlike;
            if (apart > oneFrame + GST_MSECOND)
                ++agreement.beyondOneFrame;
            if (apart > agreement.widest) {
                agreement.widest = apart;
                agreement.widestSeen = describe(frames);
            }
        }
        QTest::qWait(10);
    }
    return agreement;
}

// Every camera's sink has drawn a frame that passes the test.
bool waitForEveryTile(VideoPlayer &player, const std::function<bool(gint64)> &drawn, int cameras = cameraCount)
{
    return QTest::qWaitFor([&] { return everyTileShows(player, drawn, cameras); }, userTimeout);
}

} // namespace

// Several cameras of one recorder side by side, in step on one wall clock, against
// replay-server --cameras 4 with holes of their own in two of them.
class tst_Cameras : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void fieldsComeAndGo();
    void tilesPlayInStep_data();
    void tilesPlayInStep();
    void stepsLandOnOneInstant_data();
    void stepsLandOnOneInstant();
    void stalledCameraHoldsNoOther();
    void holeOfOneCamera();
    void snapshotAndClipOfEach();
    void stepsAcrossFrameRates();
    void recordingsOfTheirOwnExtents();
    void refusedFirstCameraLeavesOthers();

private:
    // Playing forward at 1x, every camera drawing.
    bool playing();
    // Types a time, and waits until every tile shows a frame of that seek, within a second of it.
    static bool typeTimeAndWait(Session &on, gint64 at);
    // The first cameras, once each has drawn its first new frame: their tiles in step over 2 s,
    // and each drawing every frame.
    // The tiles' frames are at most widest apart, and alike most of the time; the frames each
    // draws at most spacing apart, none dropped. Key frames only (a widest of a GOP), neither the
    // share nor the drawing is checked.
    static void checkInStep(VideoPlayer &player, int cameras, gint64 widest = oneFrame,
                            GstClockTime spacing = frameTime);

    std::unique_ptr<Session> session;
    // Camera 3 answers late, as a recorder further away does; camera 4 can stall.
    std::unique_ptr<StallingProxy> farCamera;
    std::unique_ptr<StallingProxy> stallingCamera;
};

void tst_Cameras::initTestCase()
{
    session = std::make_unique<Session>(QStringList{
        QStringLiteral("--duration"), QStringLiteral("60"), QStringLiteral("--cameras"), QString::number(cameraCount),
        QStringLiteral("--gaps"), QStringLiteral("2:20,3"), QStringLiteral("--gaps"), QStringLiteral("3:30,2")});
    QVERIFY(session->open());
    farCamera = std::make_unique<StallingProxy>(session->served.server.port());
    stallingCamera = std::make_unique<StallingProxy>(session->served.server.port());
    const std::map<int, quint16> proxied{{3, farCamera->port()}, {4, stallingCamera->port()}};
    auto *addCamera = session->player.findChild<QPushButton *>(QStringLiteral("addCameraButton"));
    QVERIFY(addCamera);
    for (int camera = 2; camera <= cameraCount; ++camera) {
        session->click(addCamera);
        QLineEdit *field = cameraField(session->player, camera);
        QVERIFY(field);
        const auto port = proxied.find(camera);
        session->typeInto(field,
                          cameraUrl(session->served.server.url(), camera,
                                    port == proxied.end() ? std::nullopt : std::optional(port->second)));
    }
}

void tst_Cameras::cleanupTestCase()
{
    session.reset();
    farCamera.reset();
    stallingCamera.reset();
}

void tst_Cameras::fieldsComeAndGo()
{
    VideoPlayer player;
    player.show();
    player.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&player));
    auto *addCamera = player.findChild<QPushButton *>(QStringLiteral("addCameraButton"));
    QVERIFY(addCamera);
    for (int camera = 2; camera <= 9; ++camera) {
        QVERIFY(addCamera->isEnabled());
        QTest::mouseClick(addCamera, Qt::LeftButton);
        QLineEdit *field = cameraField(player, camera);
        QVERIFY(field);
        QVERIFY(field->hasFocus());
        field->setText(QStringLiteral("rtsp://127.0.0.1/replay/RI1_CAM-%1-VIDEO-1").arg(camera));
    }
    QVERIFY(!addCamera->isEnabled());
    // Taking out the third renumbers those after it.
    auto *remove = player.findChild<QPushButton *>(QStringLiteral("removeCamera3"));
    QVERIFY(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    QTRY_VERIFY(!cameraField(player, 9));
    QCOMPARE(cameraField(player, 3)->text(), QStringLiteral("rtsp://127.0.0.1/replay/RI1_CAM-4-VIDEO-1"));
    QCOMPARE(cameraField(player, 8)->text(), QStringLiteral("rtsp://127.0.0.1/replay/RI1_CAM-9-VIDEO-1"));
    QVERIFY(addCamera->isEnabled());
    // One camera until the next play.
    QCOMPARE(player.cameraSessions().size(), size_t(1));
}

bool tst_Cameras::playing()
{
    if (!session->player.currentPipeline()) {
        if (!session->play())
            return false;
    } else if (!session->player.isPlaying()) {
        session->click(session->controls.playPauseButton);
        if (!QTest::qWaitFor([this] { return session->player.isPlaying(); }, userTimeout))
            return false;
    }
    if (session->controls.reverseOption->isChecked())
        session->toggle(session->controls.reverseOption);
    session->controls.speedBox->setValue(1.0);
    if (session->controls.frameModeBox->currentText() != QLatin1String("All"))
        session->chooseFrameMode(QStringLiteral("All"));
    return int(session->player.cameraSessions().size()) == cameraCount
        && waitForEveryTile(session->player, [](gint64) { return true; });
}

bool tst_Cameras::typeTimeAndWait(Session &on, gint64 at)
{
    // Frames of the seek, not those shown before it at about the same time.
    const int cameras = int(on.player.cameraSessions().size());
    const std::vector<std::unique_ptr<FrameMeter>> meters = metersOf(on.player, cameras);
    on.typeDateTime(at);
    return QTest::qWaitFor(
               [&] {
                   return std::all_of(meters.begin(), meters.end(), [](const std::unique_ptr<FrameMeter> &meter) {
                       return meter->framesSinceFlush() > 0;
                   });
               },
               userTimeout)
        && waitForEveryTile(
               on.player, [at](gint64 frame) { return frame >= at && frame < at + second; }, cameras);
}

void tst_Cameras::checkInStep(VideoPlayer &player, int cameras, gint64 widest, GstClockTime spacing)
{
    // The first frames of each camera are drawn as they come; the next ones, in step.
    QTest::qWait(500);
    const std::vector<std::unique_ptr<FrameMeter>> meters = metersOf(player, cameras);
    const Agreement agreement = sampleTiles(player, 2000, cameras);
    qInfo("%d samples, %d alike, widest %.1f ms: %s", agreement.samples, agreement.allAlike,
          double(agreement.widest) / GST_MSECOND, qPrintable(agreement.widestSeen));
    QVERIFY(agreement.samples > 50);
    // A camera out of step is hundreds of ms behind. A sink that draws a frame late, as on a busy
    // machine, leaves its tile a frame or two behind for a moment, which its meter judges below.
    QVERIFY2(agreement.widest <= std::max(widest, 4 * oneFrame) + GST_MSECOND, qPrintable(agreement.widestSeen));
    if (widest >= second)
        return;
    if (frameTimingChecked()) {
        // Neighbouring frames but for a moment, and alike three quarters of the time: the tiles
        // are a quarter of a frame's time apart at most.
        if (widest == oneFrame)
            QVERIFY2(agreement.beyondOneFrame * 50 <= agreement.samples,
                     qPrintable(QStringLiteral("%1 samples more than a frame apart, as %2")
                                    .arg(agreement.beyondOneFrame)
                                    .arg(agreement.widestSeen)));
        QVERIFY(agreement.allAlike * 4 >= agreement.samples * 3);
    }
    for (size_t camera = 0; camera < meters.size(); ++camera) {
        const FrameMeter::Window drawn = meters[camera]->window();
        QVERIFY2(drawn.rendered > 0, qPrintable(QStringLiteral("camera %1").arg(camera + 1)));
        if (frameTimingChecked())
            QVERIFY2(drawn.dropped == 0 && drawn.largestGap() <= spacing + frameTime / 2,
                     qPrintable(QStringLiteral("camera %1: %2").arg(camera + 1).arg(drawn.describe())));
    }
}

// Each from a time at which every camera recorded, and stays so for the next 10 s.
void tst_Cameras::tilesPlayInStep_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("from"); // s into the recording
    QTest::newRow("first play") << "play" << 0;
    QTest::newRow("2x") << "2x" << 2;
    QTest::newRow("reverse") << "reverse" << 15;
    QTest::newRow("jump") << "jump" << 2;
    QTest::newRow("typed time") << "typed time" << 15;
    QTest::newRow("timeline click") << "timeline click" << 10;
    QTest::newRow("Predicted") << "Predicted" << 2;
    QTest::newRow("Intra") << "Intra" << 2;
}

void tst_Cameras::tilesPlayInStep()
{
    QFETCH(QString, action);
    QFETCH(int, from);
    if (action != QLatin1String("play")) {
        QVERIFY(playing());
        QVERIFY2(typeTimeAndWait(*session, archiveStart + from * second),
                 qPrintable(describe(framesShown(session->player))));
    }
    // Whatever the action asks of the servers, camera 3's answers come 300 ms after the others'.
    farCamera->stopAnsweringAll();
    QTimer::singleShot(300, [this] { farCamera->answerAgain(); });
    // The label follows the frames a tick later.
    const gint64 before = session->player.cameraSessions().front()->frameOnScreen().value_or(archiveStart);
    std::function<bool(gint64)> arrived = [](gint64) { return true; };
    if (action == QLatin1String("play")) {
        QVERIFY(playing());
    } else if (action == QLatin1String("2x")) {
        session->controls.speedBox->setValue(2.0);
        arrived = [before](gint64 frame) { return frame > before + second / 2; };
    } else if (action == QLatin1String("reverse")) {
        session->toggle(session->controls.reverseOption);
        arrived = [before](gint64 frame) { return frame < before - second; };
    } else if (action == QLatin1String("jump")) {
        session->click(session->controls.forwardButton);
        arrived = [before](gint64 frame) { return frame > before + 9 * second; };
    } else if (action == QLatin1String("typed time")) {
        session->typeDateTime(archiveStart + 5 * second);
        arrived = [](gint64 frame) { return frame < archiveStart + 6 * second; };
    } else if (action == QLatin1String("timeline click")) {
        auto *timeline = session->player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
        const gint64 target = archiveStart + 35 * second;
        QTest::mouseClick(timeline, Qt::LeftButton, {}, QPoint(timeline->xOf(target), timeline->height() / 2));
        arrived = [target](gint64 frame) { return frame >= target && frame < target + 2 * second; };
    } else {
        session->chooseFrameMode(action);
        arrived = [before](gint64 frame) { return frame > before + second / 2; };
    }
    QVERIFY2(waitForEveryTile(session->player, arrived), qPrintable(describe(framesShown(session->player))));
    if (action == QLatin1String("Intra")) // each camera's key frames, a GOP of the recordings apart
        checkInStep(session->player, cameraCount, second);
    else if (action == QLatin1String("Predicted")) // two B-frames between the others
        checkInStep(session->player, cameraCount, 3 * oneFrame, 3 * frameTime);
    else
        checkInStep(session->player, cameraCount);
}

void tst_Cameras::stepsLandOnOneInstant_data()
{
    QTest::addColumn<bool>("paused");
    QTest::newRow("from paused") << true;
    QTest::newRow("from playing") << false;
}

void tst_Cameras::stepsLandOnOneInstant()
{
    QFETCH(bool, paused);
    QVERIFY(playing());
    QVERIFY(typeTimeAndWait(*session, archiveStart + 2 * second));
    if (paused) {
        QVERIFY(session->pause());
        QVERIFY(waitForEveryTile(session->player, [](gint64) { return true; }));
        QTest::qWait(300);
    }
    const std::vector<std::optional<gint64>> start = framesShown(session->player);
    gint64 latest = 0;
    for (const std::optional<gint64> &frame : start)
        latest = std::max(latest, *frame);
    // The first press brings every tile to one instant: paused, the one after the latest frame.
    session->click(session->controls.nextFrameButton);
    const auto atOneInstant
        = [this](gint64 frame) { return frame == *session->player.cameraSessions().front()->frameOnScreen(); };
    QVERIFY2(waitForEveryTile(session->player, [&](gint64 frame) { return atOneInstant(frame) && frame > latest; }),
             qPrintable(describe(framesShown(session->player)) + " from " + describe(start)));
    const gint64 first = *session->player.cameraSessions().front()->frameOnScreen();
    if (paused)
        QVERIFY2(std::llabs(first - (latest + oneFrame)) < oneFrame / 8, qPrintable(describe(start)));
    for (int press = 1; press < 10; ++press)
        session->click(session->controls.nextFrameButton);
    const gint64 forward = first + 9 * oneFrame;
    QVERIFY2(waitForEveryTile(session->player,
                              [forward](gint64 frame) { return std::llabs(frame - forward) < oneFrame / 8; }),
             qPrintable(describe(framesShown(session->player)) + " from " + describe(start)));
    for (int press = 0; press < 10; ++press)
        session->click(session->controls.previousFrameButton);
    const gint64 back = first - oneFrame;
    QVERIFY2(
        waitForEveryTile(session->player, [back](gint64 frame) { return std::llabs(frame - back) < oneFrame / 8; }),
        qPrintable(describe(framesShown(session->player)) + " from " + describe(start)));
}

void tst_Cameras::stalledCameraHoldsNoOther()
{
    QVERIFY(playing());
    // Well before the end of the recordings, after the stall and the jump.
    QVERIFY(typeTimeAndWait(*session, archiveStart + 5 * second));
    stallingCamera->stopAnswering();
    const gint64 before = *session->player.cameraSessions().front()->frameOnScreen();
    session->click(session->controls.forwardButton);
    const auto jumped = [before](gint64 frame) { return frame > before + 9 * second; };
    QVERIFY2(waitForEveryTile(session->player, jumped, 3), qPrintable(describe(framesShown(session->player))));
    checkInStep(session->player, 3);
    if (QTest::currentTestFailed())
        return;
    QLabel *caption = captionOf(session->player, 4);
    QVERIFY(caption);
    // What the caption said, in turn.
    QStringList said;
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] {
        if (said.isEmpty() || said.last() != caption->text())
            said << caption->text();
    });
    reader.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(said.filter(QStringLiteral("did not answer")).size() == 1, userTimeout);
    // The server answers the new session: the camera comes back, in step with the others.
    stallingCamera->answerAgain();
    QTRY_VERIFY_WITH_TIMEOUT(caption->text() == QLatin1String("Camera 4: Playing."), userTimeout);
    // Once it has drawn a frame at the others' instant.
    const auto sameAsFirst = [this](gint64 frame) {
        const std::optional<gint64> first = session->player.cameraSessions().front()->frameOnScreen();
        return first && std::llabs(frame - *first) < oneFrame / 8;
    };
    QVERIFY2(waitForEveryTile(session->player, sameAsFirst), qPrintable(describe(framesShown(session->player))));
    checkInStep(session->player, cameraCount);
    const QStringList unanswered = said.filter(QStringLiteral("did not answer"));
    QCOMPARE(unanswered.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^Camera 4: The server did not answer the seek to 2025-12-15 "
                                               "09:00:1\\d\\.\\d{3} UTC; a new session was opened\\.$"))
                 .match(unanswered.first())
                 .hasMatch(),
             qPrintable(unanswered.first()));
}

// Camera 2 recorded nothing from 20 s to 23 s into the recording.
void tst_Cameras::holeOfOneCamera()
{
    QVERIFY(playing());
    QVERIFY(typeTimeAndWait(*session, archiveStart + 18 * second));
    QLabel *caption = captionOf(session->player, 2);
    QVERIFY(caption);
    // The label too has left the instant of the last test.
    QVERIFY(session->waitForPosition([](gint64 at) { return at < archiveStart + 20 * second; }));
    QVERIFY(session->waitForPosition([](gint64 at) { return at > archiveStart + 20 * second + second / 2; }));
    const std::vector<std::unique_ptr<FrameMeter>> meters = metersOf(session->player);
    QVERIFY2(caption->text() == QLatin1String("Camera 2: No recording."),
             qPrintable(caption->text() + " at " + QString::number(double(session->position() - archiveStart) / second)
                        + ", showing " + describe(framesShown(session->player))));
    const std::optional<gint64> lastBefore = session->player.cameraSessions()[1]->frameOnScreen();
    QVERIFY(lastBefore && *lastBefore < archiveStart + 20 * second);
    QVERIFY(session->waitForPosition([](gint64 at) { return at > archiveStart + 22 * second; }));
    QCOMPARE(session->player.cameraSessions()[1]->frameOnScreen(), lastBefore);
    // The others drew every frame meanwhile.
    for (size_t camera : {0, 2, 3}) {
        const FrameMeter::Window drawn = meters[camera]->window();
        QVERIFY2(drawn.rendered > (frameTimingChecked() ? 30 : 0), qPrintable(drawn.describe()));
        if (frameTimingChecked())
            QVERIFY2(drawn.dropped == 0 && drawn.largestGap() <= frameTime + frameTime / 2,
                     qPrintable(QStringLiteral("camera %1: %2").arg(camera + 1).arg(drawn.describe())));
    }
    // Its next recorded frame comes at its own time, in step with the others.
    const auto after = [](gint64 frame) { return frame >= archiveStart + 23 * second; };
    QVERIFY(waitForEveryTile(session->player, after));
    QTRY_COMPARE_WITH_TIMEOUT(caption->text(), QStringLiteral("Camera 2: Playing."), userTimeout);
    checkInStep(session->player, cameraCount);

    // Its lane of the timeline has the hole; the first camera's has none.
    auto *timeline = session->player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
    QCOMPARE(timeline->laneCount(), cameraCount);
    QVERIFY(timeline->laneHoles(0).empty());
    QCOMPARE(timeline->laneHoles(1).size(), size_t(1));
    const Extent hole = timeline->laneHoles(1).front();
    QVERIFY2(std::llabs(hole.first - (archiveStart + 20 * second)) <= oneFrame
                 && std::llabs(hole.second - (archiveStart + 23 * second)) <= oneFrame,
             qPrintable(describe({hole.first, hole.second})));
    const QImage drawn = timeline->grab().toImage();
    const int x = timeline->xOf(archiveStart + 21 * second + second / 2);
    const auto laneMiddle
        = [&](int lane) { return 20 + (timeline->height() - 22) * (2 * lane + 1) / (2 * cameraCount); };
    QCOMPARE(drawn.pixel(x, laneMiddle(0)), timeline->palette().color(QPalette::Mid).rgb());
    QCOMPARE(drawn.pixel(x, laneMiddle(1)), timeline->palette().color(QPalette::Base).rgb());
}

void tst_Cameras::snapshotAndClipOfEach()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder.path());
    const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
    QVERIFY(playing());
    QVERIFY(typeTimeAndWait(*session, archiveStart + 2 * second));
    QVERIFY(session->pause());
    QVERIFY(waitForEveryTile(session->player, [](gint64) { return true; }));
    QTest::qWait(300);
    // A step brings every tile to the frame after the latest shown.
    gint64 latest = 0;
    for (const std::optional<gint64> &frame : framesShown(session->player))
        latest = std::max(latest, *frame);
    session->click(session->controls.nextFrameButton);
    const gint64 in = latest + oneFrame;
    QVERIFY(waitForEveryTile(session->player, [in](gint64 frame) { return std::llabs(frame - in) < oneFrame / 8; }));
    session->click(session->controls.snapshotButton);
    QStringList snapshots;
    for (int camera = 1; camera <= cameraCount; ++camera)
        snapshots << QStringLiteral("snapshot-%1-camera%2.png")
                         .arg(fileNameTime(*session->player.cameraSessions().front()->frameOnScreen()))
                         .arg(camera);
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("snapshot-*")}), snapshots);

    QPushButton *markIn = session->controls.markInButton;
    QPushButton *markOut = session->controls.markOutButton;
    QPushButton *exportButton = session->controls.exportButton;
    QVERIFY(markIn && markOut && exportButton);
    session->click(markIn);
    const gint64 marked = *session->player.cameraSessions().front()->frameOnScreen();
    for (int press = 0; press < 10; ++press)
        session->click(session->controls.nextFrameButton);
    const gint64 out = in + 10 * oneFrame;
    QVERIFY(waitForEveryTile(session->player, [out](gint64 frame) { return std::llabs(frame - out) < oneFrame / 8; }));
    session->click(markOut);
    auto *status = session->player.findChild<QLabel *>(QStringLiteral("statusLine"));
    session->click(exportButton);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QLatin1String("Exported ")), userTimeout);
    QStringList clips;
    for (int camera = 1; camera <= cameraCount; ++camera)
        clips << QStringLiteral("clip-%1-%2-camera%3.mp4")
                     .arg(fileNameTime(marked),
                          fileNameTime(*session->player.cameraSessions().front()->frameOnScreen()))
                     .arg(camera);
    QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("clip-*")}), clips);
    QCOMPARE(status->text().count(QLatin1String("Exported ")), cameraCount);
}

// Camera 1 records 15 frames a second, camera 2 30: each press goes to the next instant at which
// either has a frame, and each shows its own frame at or before it.
void tst_Cameras::stepsAcrossFrameRates()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString archive = folder.filePath(QStringLiteral("fifteen.mp4"));
    QVERIFY(encodePlainArchive(archive, 10, 15, QSize(320, 240)));
    Session pair({QStringLiteral("--duration"), QStringLiteral("60"), QStringLiteral("--cameras"), QStringLiteral("2"),
                  QStringLiteral("--archive"), archive});
    QVERIFY(pair.open());
    pair.click(pair.player.findChild<QPushButton *>(QStringLiteral("addCameraButton")));
    pair.typeInto(cameraField(pair.player, 2), cameraUrl(pair.served.server.url(), 2));
    QVERIFY(pair.play());
    QVERIFY(waitForEveryTile(
        pair.player, [](gint64 frame) { return frame > archiveStart + second; }, 2));
    QVERIFY(pair.pause());
    QVERIFY(waitForEveryTile(
        pair.player, [](gint64) { return true; }, 2));
    QTest::qWait(300);
    const std::vector<std::optional<gint64>> start = framesShown(pair.player, 2);
    const gint64 latest = std::max(*start[0], *start[1]);
    const auto atOrBefore = [](gint64 instant, int framesPerSecond) {
        const gint64 frames = (instant - archiveStart + GST_MSECOND) * framesPerSecond / second;
        return archiveStart + gint64(gst_util_uint64_scale(guint64(frames), second, guint64(framesPerSecond)));
    };
    const auto shows = [&](gint64 instant) {
        return QTest::qWaitFor(
            [&] {
                const std::vector<std::optional<gint64>> frames = framesShown(pair.player, 2);
                return frames[0] && frames[1] && std::llabs(*frames[0] - atOrBefore(instant, 15)) < oneFrame / 8
                    && std::llabs(*frames[1] - atOrBefore(instant, 30)) < oneFrame / 8;
            },
            userTimeout);
    };
    for (int press = 0; press < 4; ++press)
        pair.click(pair.controls.nextFrameButton);
    QVERIFY2(shows(latest + 4 * oneFrame),
             qPrintable(describe(framesShown(pair.player, 2)) + " from " + describe(start)));
    for (int press = 0; press < 7; ++press)
        pair.click(pair.controls.previousFrameButton);
    QVERIFY2(shows(latest - 3 * oneFrame),
             qPrintable(describe(framesShown(pair.player, 2)) + " from " + describe(start)));
}

// Camera 2 begins 5 s after camera 1, and ends 5 s after it: each waits, with "No recording.",
// while the other plays alone, and comes in step as the other reaches its recording.
void tst_Cameras::recordingsOfTheirOwnExtents()
{
    Session pair({QStringLiteral("--duration"), QStringLiteral("20"), QStringLiteral("--cameras"), QStringLiteral("2"),
                  QStringLiteral("--start"), QStringLiteral("2:2025-12-15T09:00:05Z")});
    QVERIFY(pair.open());
    pair.click(pair.player.findChild<QPushButton *>(QStringLiteral("addCameraButton")));
    pair.typeInto(cameraField(pair.player, 2), cameraUrl(pair.served.server.url(), 2));
    QVERIFY(pair.play());
    const std::vector<PlaybackSession *> both = pair.player.cameraSessions();
    QCOMPARE(both.size(), size_t(2));
    QVERIFY(pair.waitForPosition([](gint64 at) { return at > archiveStart + second; }));
    QLabel *first = captionOf(pair.player, 1);
    QLabel *later = captionOf(pair.player, 2);
    QVERIFY(first && later);
    QTRY_COMPARE_WITH_TIMEOUT(later->text(), QStringLiteral("Camera 2: No recording."), userTimeout);
    const std::optional<gint64> waitingAt = both[1]->frameOnScreen();
    QVERIFY(waitingAt && *waitingAt < archiveStart + 8 * second);
    QVERIFY(pair.waitForPosition([](gint64 at) { return at > archiveStart + 3 * second; }));
    QCOMPARE(both[1]->frameOnScreen(), waitingAt);
    QCOMPARE(first->text(), QStringLiteral("Camera 1: Playing."));
    // Its recording's first frames come at their own time, in step with camera 1's.
    QVERIFY2(waitForEveryTile(
                 pair.player, [](gint64 frame) { return frame > archiveStart + 6 * second; }, 2),
             qPrintable(describe(framesShown(pair.player, 2))));
    QTRY_COMPARE_WITH_TIMEOUT(later->text(), QStringLiteral("Camera 2: Playing."), userTimeout);
    checkInStep(pair.player, 2);

    // Past camera 1's end, camera 2 plays on alone, and the position follows it.
    pair.typeDateTime(archiveStart + 21 * second);
    QVERIFY(pair.waitForPosition([](gint64 at) { return at > archiveStart + 21 * second + second / 2; }));
    QTRY_COMPARE_WITH_TIMEOUT(first->text(), QStringLiteral("Camera 1: No recording."), userTimeout);
    QVERIFY(both[1]->isPlaying() && both[1]->frameOnScreen() > archiveStart + 21 * second);
    // Back within both recordings, both play in step again.
    QVERIFY2(typeTimeAndWait(pair, archiveStart + 15 * second), qPrintable(describe(framesShown(pair.player, 2))));
    QTRY_COMPARE_WITH_TIMEOUT(first->text(), QStringLiteral("Camera 1: Playing."), userTimeout);
    checkInStep(pair.player, 2);

    // Paused before camera 2's start, steps bring it in at its first frame.
    QVERIFY(pair.pause());
    const gint64 from = archiveStart + 4 * second + 800 * GST_MSECOND;
    pair.typeDateTime(from);
    QTRY_VERIFY_WITH_TIMEOUT(std::llabs(both[0]->frameOnScreen().value_or(0) - from) <= GST_MSECOND, userTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(later->text(), QStringLiteral("Camera 2: No recording."), userTimeout);
    for (int press = 0; press < 8; ++press)
        pair.click(pair.controls.nextFrameButton);
    const gint64 to = from + 8 * oneFrame;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return std::all_of(both.begin(), both.end(), [to](const PlaybackSession *camera) {
                         return std::llabs(camera->frameOnScreen().value_or(0) - to) <= GST_MSECOND;
                     });
                 },
                 userTimeout),
             qPrintable(describe(framesShown(pair.player, 2))));
}

// The first camera's server refuses it: the window plays on with the others, and says so.
void tst_Cameras::refusedFirstCameraLeavesOthers()
{
    const QString url = session->controls.urlEdit->text();
    session->click(session->controls.stopButton);
    QTRY_VERIFY_WITH_TIMEOUT(!session->player.isPlaying(), userTimeout);
    session->typeInto(session->controls.urlEdit, QStringLiteral("rtsp://127.0.0.1:9/replay/RI1_CAM-1-VIDEO-1"));
    session->click(session->controls.playPauseButton);
    QLabel *caption = captionOf(session->player, 1);
    QVERIFY(caption);
    QTRY_COMPARE_WITH_TIMEOUT(caption->text(),
                              QStringLiteral("Camera 1: Could not connect to 127.0.0.1:9: the connection was refused."),
                              userTimeout);
    const std::vector<PlaybackSession *> all = session->player.cameraSessions();
    // The others play, and the position follows them.
    QVERIFY(session->waitForPosition([](gint64 at) { return at > archiveStart + second; }));
    const gint64 from = session->position();
    QVERIFY(session->waitForPosition([from](gint64 at) { return at > from + second; }));
    for (size_t camera = 1; camera < all.size(); ++camera)
        QVERIFY2(all[camera]->isPlaying() && all[camera]->frameOnScreen() > from,
                 qPrintable(QString::number(camera + 1)));
    QVERIFY(session->player.isPlaying());
    QVERIFY(showsIcon(session->controls.playPauseButton, QStyle::SP_MediaPause));
    QVERIFY(session->controls.forwardButton->isEnabled());
    session->click(session->controls.stopButton);
    QTRY_VERIFY_WITH_TIMEOUT(!session->player.isPlaying(), userTimeout);
    session->typeInto(session->controls.urlEdit, url);
}

QTEST_MAIN(tst_Cameras)
#include "tst_cameras.moc"
