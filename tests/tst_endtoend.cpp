#include "cadence.h"
#include "pipeline/streamclock.h"
#include "player/videoplayer.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr int timeout = userTimeout;
constexpr gint64 second = GST_SECOND;

// Holds the seeks that leave a sink until released, as a loaded machine holds those of quick
// clicks: the position field shows where they go while the server has had none of them.
class SeekHold
{
public:
    explicit SeekHold(GstElement *sink)
        : pad(gst_element_get_static_pad(sink, "sink"))
    {
        probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [gate = gate](GstPadProbeInfo *info) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEEK) {
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->opened.wait(lock, [&] { return gate->open; });
            }
            return GST_PAD_PROBE_OK;
        });
    }
    ~SeekHold()
    {
        release();
        gst_pad_remove_probe(pad.get(), probeId);
    }
    SeekHold(const SeekHold &) = delete;
    SeekHold &operator=(const SeekHold &) = delete;

    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
    }

private:
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    GstPadPtr pad;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    gulong probeId;
};

// The decoder the player picks for this run's codec.
const char *decoderName()
{
    QFETCH_GLOBAL(QString, codec);
    return codec == QLatin1String("h265") ? "avdec_h265" : "avdec_h264";
}

} // namespace

// Every row runs on each codec that recorders serve.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void play();
    void pauseHoldsPosition();
    void stopThenPlayRebuildsFromSettings();
    void jumps_data();
    void jumps();
    void speeds_data();
    void speeds();
    void reverse();
    void intraAtEightTimes();
    void predictedDropsBFrames();
    void disableRateControl();
    void editedUrl();
    void endOfRecording_data();
    void endOfRecording();
    void udpWithoutTcp();
    void absoluteSeekByTyping();
    void allModeShowsEveryFrame_data();
    void allModeShowsEveryFrame();
    void firstFrameAfterSeekIsKept_data();
    void firstFrameAfterSeekIsKept();
    void frameStepWhilePaused();
    void passwords_data();
    void passwords();
    void acrossHoles_data();
    void acrossHoles();
    void framesTheDecoderDropsAreNoHole();
};

void tst_EndToEnd::initTestCase_data()
{
    addCodecRows();
}

void tst_EndToEnd::play()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), 2, timeout); // the start, then the pinned rate seek
    QCOMPARE(session.requests("DESCRIBE").size(), 1);
    QVERIFY(session.position() < archiveStart + 10 * second);

    const gint64 first = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= first + 2 * second; }));
    QCOMPARE(session.controls.positionEdit->dateTime(), dateTimeFromStreamClock(session.position()));
    const QImage before = grab(session.controls.videoWidget);
    QTRY_VERIFY_WITH_TIMEOUT(grab(session.controls.videoWidget) != before, timeout);
    VERIFY_CADENCE(*session.meter(), -1, everyFrame);
}

void tst_EndToEnd::pauseHoldsPosition()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    session.click(session.controls.playPauseButton);
    // A pause this soon after play's seek may not reach the server: the source has sent that
    // seek's PAUSE and PLAY, and sends no PAUSE of its own (rtspsrc 1.22). The picture holds all
    // the same, which is what this checks.
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PAUSE").size() >= 1, timeout);
    // Paused this soon after play's seek, the sink may not have taken its frame yet, and until
    // then its position reads 0.
    gint64 held = -1;
    QTRY_VERIFY_WITH_TIMEOUT(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &held)
                                 && held >= archiveStart,
                             timeout);
    QSignalSpy ticks(session.player.findChild<QTimer *>(), &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 10, timeout);
    gint64 later = -1;
    QVERIFY(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &later));
    QVERIFY2(qAbs(later - held) < second / 10, qPrintable(QStringLiteral("%1 -> %2").arg(held).arg(later)));

    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    session.click(session.controls.playPauseButton);
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > held + second; }));
    QVERIFY(session.position() < held + 5 * second);
}

void tst_EndToEnd::stopThenPlayRebuildsFromSettings()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    session.click(session.controls.stopButton);
    QVERIFY(!session.player.currentPipeline());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("TEARDOWN").size(), 1, timeout);

    session.toggle(session.controls.rateControlOption);
    QVERIFY(session.controls.rateControlOption->isChecked());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("DESCRIBE").size(), 2, timeout);
    QVERIFY(session.requests("PLAY").last().endsWith(QLatin1String("Rate-Control=no")));
    VERIFY_CADENCE(*session.meter(), -1, everyFrame);
}

void tst_EndToEnd::jumps_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<gint64>("waitUntil"); // position reached before the click
    QTest::addColumn<gint64>("expectedFromStart");
    QTest::addColumn<bool>("jumpsHeld"); // the jumps made to get there are held until the field shows them

    QTest::newRow("+ 10s") << "+ 10s" << archiveStart + 2 * second << gint64(-1) << false;
    QTest::newRow("- 10s") << "- 10s" << archiveStart + 15 * second << gint64(-1) << false;
    QTest::newRow("- 10s after jumps held on their way") << "- 10s" << archiveStart + 15 * second << gint64(-1) << true;
    QTest::newRow("- 10s near the start stops at the start") << "- 10s" << archiveStart << gint64(0) << false;
}

void tst_EndToEnd::jumps()
{
    QFETCH(QString, button);
    QFETCH(gint64, waitUntil);
    QFETCH(gint64, expectedFromStart);
    QFETCH(bool, jumpsHeld);

    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    if (waitUntil > archiveStart + 10 * second) {
        std::optional<SeekHold> hold;
        if (jumpsHeld)
            hold.emplace(session.element("glimagesink").get());
        session.click(session.controls.forwardButton);
        session.click(session.controls.forwardButton);
        QVERIFY(session.waitForPosition([&](gint64 now) { return now >= waitUntil; }));
    }
    // The field shows a jump's target as soon as it is clicked. The stream is there once a frame
    // from there reaches the sink, and by then the server has had every PLAY before it.
    FrameLog shown(session.element("glimagesink").get(), "sink");
    QTRY_VERIFY_WITH_TIMEOUT(!shown.taken().empty() && gint64(shown.taken().back().pts) >= waitUntil, timeout);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= waitUntil; }));
    const int playsBefore = session.requests("PLAY").size();
    const gint64 before = session.position();
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();

    session.click(button == QLatin1String("+ 10s") ? session.controls.forwardButton : session.controls.backButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);
    QVERIFY(session.requests("PLAY").last().contains(QLatin1String(" Range=clock=2025")));

    const gint64 target = expectedFromStart >= 0 ? archiveStart + expectedFromStart
                                                 : before + (button == QLatin1String("+ 10s") ? 10 : -10) * second;
    QVERIFY2(session.waitForPosition([&](gint64 now) { return qAbs(now - target) < second; }),
             qPrintable(QStringLiteral("at %1, wanted %2").arg(session.position()).arg(target)));
    QVERIFY(session.position() >= archiveStart);
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
    // One PLAY for the click, and none after it.
    QCOMPARE(session.requests("PLAY").size(), playsBefore + 1);
}

void tst_EndToEnd::speeds_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("speed");
    QTest::addColumn<Cadence>("drawn");
    QTest::newRow("2x") << "2" << 2.0 << everyFrameAtTwice;
    QTest::newRow("8x") << "8" << 8.0 << Cadence{240, frameTime, true};
}

void tst_EndToEnd::speeds()
{
    QFETCH(QString, typed);
    QFETCH(double, speed);
    QFETCH(Cadence, drawn);

    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Far enough in that a fall back to the start of the stream would show.
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 3 * second; }));
    const int playsBefore = session.requests("PLAY").size();
    const gint64 changedAt = session.position();
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    session.typeInto(session.controls.speedBox, typed);
    VERIFY_CADENCE(*meter, framesBefore, drawn);
    // One PLAY: the box passes the typed value on again at Return, and the picture must not start over.
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").size() > playsBefore, timeout);
    QCOMPARE(session.requests("PLAY").size(), playsBefore + 1);
    QVERIFY2(session.requests("PLAY").last().contains(QStringLiteral(" Scale=%1 ").arg(typed)),
             qPrintable(session.requests("PLAY").last()));

    // The change keeps the position: no reading falls behind where the stream was.
    gint64 lowest = changedAt;
    QVERIFY(session.waitForPosition([&](gint64 now) {
        lowest = qMin(lowest, now);
        return now > changedAt + gint64(speed * 2 * second);
    }));
    QVERIFY2(lowest >= changedAt - second / 2, qPrintable(QStringLiteral("%1 -> %2").arg(changedAt).arg(lowest)));

    const RateSample sample = measureRate(session, gint64(speed * 4 * second), 1);
    QVERIFY(sample.reached);
    QVERIFY2(qAbs(sample.rate - speed) <= speed * 0.10, qPrintable(QString::number(sample.rate)));
    QVERIFY(sample.monotonic);
}

void tst_EndToEnd::reverse()
{
    Session session(servedWith());
    QVERIFY(session.open());
    session.click(session.controls.forwardButton);
    QVERIFY(session.play());
    session.click(session.controls.forwardButton);
    session.click(session.controls.forwardButton);
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 20 * second; }));

    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    session.toggle(session.controls.reverseOption);
    QVERIFY(session.controls.reverseOption->isChecked());
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Scale=-1")), timeout);
    const gint64 turned = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now < turned - second; }));

    const QImage before = grab(session.controls.videoWidget);
    const RateSample sample = measureRate(session, 3 * second, -1);
    QVERIFY(sample.reached);
    QVERIFY2(qAbs(sample.rate + 1.0) <= 0.15, qPrintable(QString::number(sample.rate)));
    QVERIFY(sample.monotonic);
    QVERIFY(grab(session.controls.videoWidget) != before);
}

void tst_EndToEnd::intraAtEightTimes()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameLog frames(session.element(decoderName()).get(), "sink");
    session.chooseFrameMode(QStringLiteral("Intra"));
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    session.typeInto(session.controls.speedBox, QStringLiteral("8"));
    VERIFY_CADENCE(*meter, framesBefore, (Cadence{8, 30 * frameTime}));
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=intra")), timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + 8 * second; }));

    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, timeout);
    for (const FrameLog::Frame &frame : frames.taken())
        QVERIFY(!frame.delta);
}

void tst_EndToEnd::predictedDropsBFrames()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameLog frames(session.element(decoderName()).get(), "sink");

    // With B-frames, decoding order differs from display order.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, timeout);
    const auto inDisplayOrder = [](const std::vector<FrameLog::Frame> &taken) {
        for (size_t i = 1; i < taken.size(); ++i)
            if (taken[i].pts <= taken[i - 1].pts)
                return false;
        return true;
    };
    QVERIFY(!inDisplayOrder(frames.taken()));

    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    session.chooseFrameMode(QStringLiteral("Predicted"));
    VERIFY_CADENCE(*meter, framesBefore, predictedFramesOnly);
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=predicted")), timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));
    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 20, timeout);
    QVERIFY(inDisplayOrder(frames.taken()));
}

void tst_EndToEnd::disableRateControl()
{
    Session session(servedWith());
    QVERIFY(session.open());
    session.toggle(session.controls.rateControlOption);
    QVERIFY(session.controls.rateControlOption->isChecked());
    QVERIFY(session.play());
    for (const QString &play : session.requests("PLAY"))
        QVERIFY2(play.endsWith(QLatin1String("Rate-Control=no")), qPrintable(play));
    VERIFY_CADENCE(*session.meter(), -1, everyFrame);
}

void tst_EndToEnd::editedUrl()
{
    Session session(servedWith());
    ServerProcess other(servedWith());
    QVERIFY(session.open());
    QVERIFY(other.isRunning());
    session.controls.urlEdit->setFocus();
    QTest::keyClick(session.controls.urlEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(session.controls.urlEdit, other.url());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(other.requests().filter(QStringLiteral("request DESCRIBE ")).size(), 1, timeout);
    QCOMPARE(session.requests("DESCRIBE").size(), 0);
    VERIFY_CADENCE(*session.meter(), -1, everyFrame);
}

void tst_EndToEnd::endOfRecording_data()
{
    QTest::addColumn<bool>("paced");

    QTest::newRow("paced") << true;
    // Unpaced, the server sends the whole recording at once: its frames and its end come together.
    QTest::newRow("in one burst") << false;
}

// The server's end of the recording reaches the window, and stop then lets the pipeline go.
void tst_EndToEnd::endOfRecording()
{
    QFETCH(bool, paced);
    const LogCapture log;
    Session session(servedWith({QStringLiteral("--duration"), QStringLiteral("2")}));
    QVERIFY(session.open());
    if (!paced)
        session.toggle(session.controls.rateControlOption);
    session.click(session.controls.playPauseButton);
    QVERIFY(session.player.currentPipeline());
    GWeakRef played;
    g_weak_ref_init(&played, session.player.currentPipeline());
    const auto clearPlayed = qScopeGuard([&] { g_weak_ref_clear(&played); });

    QTRY_VERIFY_WITH_TIMEOUT(log.errorLines().contains(QStringLiteral("End of stream from plop")), timeout);
    session.click(session.controls.stopButton);
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&played))), timeout);
}

// Without TCP the source leaves replay mode: plain RTSP over UDP, positions counted from the
// start of the session.
void tst_EndToEnd::udpWithoutTcp()
{
    Session session(servedWith());
    QVERIFY(session.open());
    session.toggle(session.controls.tcpOption);
    QVERIFY(!session.controls.tcpOption->isChecked());
    session.click(session.controls.playPauseButton);
    QVERIFY(session.player.currentPipeline());
    FrameLog shown(session.element("glimagesink").get(), "sink");
    QTRY_VERIFY_WITH_TIMEOUT(session.player.currentPipeline() && session.position() > 0, timeout);

    QVERIFY(findElement(session.element("rtspsrc").get(), "udpsrc"));
    for (const QString &play : session.requests("PLAY")) {
        QVERIFY2(play.contains(QLatin1String(" Range=npt=")), qPrintable(play));
        QVERIFY2(play.endsWith(QLatin1String("Rate-Control=-")), qPrintable(play));
    }
    VERIFY_CADENCE(*session.meter(), -1, everyFrame);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));

    // The frames since the pinned rate seek, the burst the server sends first included, keep
    // the recording's times: each a whole number of frames after the one before. Frames dropped
    // as late on a busy machine leave whole frames out; none shares another's time.
    const std::vector<FrameLog::Frame> frames = shown.taken();
    QVERIFY(frames.size() > 30);
    for (size_t i = 1; i < frames.size(); ++i) {
        const GstClockTime step = frames[i].pts - frames[i - 1].pts;
        const GstClockTime beside = step % frameTime;
        QVERIFY2(frames[i].pts > frames[i - 1].pts && (beside < GST_MSECOND || frameTime - beside < GST_MSECOND),
                 qPrintable(QStringLiteral("frame %1 of %2: %3 ms after the one before, arrived %4 ms after it%5")
                                .arg(i)
                                .arg(frames.size())
                                .arg(double(GstClockTimeDiff(frames[i].pts - frames[i - 1].pts)) / 1e6, 0, 'f', 1)
                                .arg(double(frames[i].arrived - frames[i - 1].arrived) / 1e3, 0, 'f', 1)
                                .arg(frames[i].delta ? QString() : QStringLiteral(", a key frame"))));
    }
}

void tst_EndToEnd::absoluteSeekByTyping()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    // The server's line for the pinned rate seek may come after its first frame.
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), 2, timeout); // the start, then the pinned rate seek
    const int playsBefore = session.requests("PLAY").size();

    // With the whole field selected, a complete section moves on by itself, so the user types
    // one separator only, after the day.
    const gint64 target = archiveStart + 40 * second;
    QDateTimeEdit *edit = session.controls.positionEdit;
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, dateTimeFromStreamClock(target).toString(QStringLiteral("dd/MMyyyyHHmmsszzz")));
    QCOMPARE(edit->dateTime(), dateTimeFromStreamClock(target));
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    QTest::keyClick(edit, Qt::Key_Return);

    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);
    QVERIFY2(session.requests("PLAY").last().contains(QLatin1String(" Range=clock=20251215T090040Z-")),
             qPrintable(session.requests("PLAY").last()));
    QVERIFY2(session.waitForPosition([&](gint64 now) { return qAbs(now - target) < second; }),
             qPrintable(QString::number(session.position())));
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
}

// "All" at 1x: every frame of the recording reaches the sink, B-frames no other frame refers to included.
void tst_EndToEnd::allModeShowsEveryFrame_data()
{
    QTest::addColumn<bool>("afterIntra");
    QTest::newRow("from the start") << false;
    QTest::newRow("chosen again after Intra") << true;
}

void tst_EndToEnd::allModeShowsEveryFrame()
{
    QFETCH(bool, afterIntra);
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    const GstElementPtr sink = session.element("glimagesink");
    if (afterIntra) {
        session.chooseFrameMode(QStringLiteral("Intra"));
        QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=intra")), timeout);
        const auto meter = session.meter();
        const int framesBefore = meter->framesSeen();
        session.chooseFrameMode(QStringLiteral("All"));
        VERIFY_CADENCE(*meter, framesBefore, everyFrame);
        QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=-")), timeout);
    }
    FrameLog frames(sink.get(), "sink");
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));

    // Its QoS messages tell a frame dropped as late from one that never came.
    const auto meter = session.meter();
    meter->restart();
    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 60, timeout);
    std::vector<GstClockTime> shown;
    for (const FrameLog::Frame &frame : frames.taken())
        shown.push_back(frame.pts);
    std::sort(shown.begin(), shown.end());
    const GstClockTime frameTime = GST_SECOND / 30;
    const FrameMeter::Window window = meter->window();
    int missing = 0;
    for (size_t i = 1; i < shown.size(); ++i) {
        const GstClockTime gap = shown[i] - shown[i - 1];
        const QString fault = QStringLiteral("a gap of %1 ms after frame %2; %3")
                                  .arg(double(gap) / 1e6)
                                  .arg(i - 1)
                                  .arg(window.describe());
        if (frameTimingChecked())
            QVERIFY2(gap < frameTime * 3 / 2, qPrintable(fault));
        else if (gap >= frameTime * 3 / 2)
            missing += int((gap + frameTime / 2) / frameTime) - 1;
        QVERIFY2(missing <= window.qosMessages, qPrintable(fault));
    }
}

// The server starts each new range with a key frame. Were it lost on the way, the decoder would
// wait for the next one, a GOP later, and the picture with it.
void tst_EndToEnd::firstFrameAfterSeekIsKept_data()
{
    QTest::addColumn<bool>("typed");
    QTest::newRow("typed date and time") << true;
    QTest::newRow("+ 10s") << false;
}

void tst_EndToEnd::firstFrameAfterSeekIsKept()
{
    QFETCH(bool, typed);
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    FrameLog frames(session.element(decoderName()).get(), "sink");
    const int playsBefore = session.requests("PLAY").size();
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();

    // The recording has a key frame every second, so a whole second is one.
    const gint64 target = archiveStart + 40 * second;
    if (typed)
        session.typeInto(session.controls.positionEdit,
                         dateTimeFromStreamClock(target).toString(QStringLiteral("dd/MMyyyyHHmmsszzz")));
    else
        session.click(session.controls.forwardButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);

    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 5, timeout);
    const FrameLog::Frame first = frames.taken().front();
    QVERIFY(!first.delta);
    if (typed)
        QCOMPARE(gint64(first.pts), target);
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
}

// The picture moves on while the server stays paused. How many frames one press shows is
// up to the live source; see the README.
void tst_EndToEnd::frameStepWhilePaused()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 2 * second; }));
    // Stepped before the source has paused the server, the source takes the step's PLAY in place
    // of its PAUSE, and the server is asked for neither.
    QVERIFY(session.pause());
    const int pausesBefore = session.requests("PAUSE").size();
    const int playsBefore = session.requests("PLAY").size();
    gint64 paused = -1;
    QVERIFY(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &paused));

    FrameLog shown(session.element("glimagesink").get(), "sink");
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(shown.count() > 0, timeout);
    // The probe sees the frame before the sink has shown it and moved its position on.
    gint64 stepped = -1;
    QTRY_VERIFY2_WITH_TIMEOUT(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &stepped)
                                  && stepped > paused,
                              qPrintable(QStringLiteral("%1 -> %2").arg(paused).arg(stepped)), timeout);
    QVERIFY(!session.player.isPlaying());
    // The server sent the frame, and pauses again once the steps stop.
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PAUSE").size(), pausesBefore + 1, timeout);
    QTRY_COMPARE_WITH_TIMEOUT(targetState(session.player.currentPipeline()), GST_STATE_PAUSED, timeout);
}

void tst_EndToEnd::passwords_data()
{
    QTest::addColumn<QString>("method");    // the server's; empty for both
    QTest::addColumn<QString>("inUrl");     // the password in the URL; null for none
    QTest::addColumn<QStringList>("typed"); // into each dialog in turn; null cancels it
    QTest::addColumn<bool>("plays");

    // Characters that have a meaning in a URL, which must reach the server as they are.
    const QString right = QStringLiteral("Open:Sesame@7/%");
    const QString wrong = QStringLiteral("Closed-Sesame-8");
    QTest::newRow("in the URL, digest") << "digest" << right << QStringList() << true;
    QTest::newRow("in the URL, basic") << "basic" << right << QStringList() << true;
    QTest::newRow("in the dialog, digest") << "digest" << QString() << QStringList{right} << true;
    QTest::newRow("in the dialog, basic") << "basic" << QString() << QStringList{right} << true;
    QTest::newRow("wrong in the URL") << QString() << wrong << QStringList() << false;
    QTest::newRow("wrong in the dialog, then right") << QString() << QString() << QStringList{wrong, right} << true;
    QTest::newRow("wrong in the dialog, then cancelled")
        << QString() << QString() << QStringList{wrong, QString()} << false;
}

// The server's password reaches it from the URL or from the dialog, by Digest and by Basic, and
// shows nowhere: not in the log, not in GStreamer's warnings, not in the URL field.
void tst_EndToEnd::passwords()
{
    QFETCH(QString, method);
    QFETCH(QString, inUrl);
    QFETCH(QStringList, typed);
    QFETCH(bool, plays);
    QFETCH_GLOBAL(QString, codec);
    // The login comes before the server says what the stream carries, and the other rows play H.265.
    if (codec != QLatin1String("h264"))
        QSKIP("the login is the same for every codec");

    const QByteArray password = "Open:Sesame@7/%";
    const PasswordFile passwordFile(password);
    QStringList server = servedWith({"--user", "viewer", "--password-file", passwordFile.fileName()});
    if (!method.isEmpty())
        server << "--auth-method" << method;
    const GstWarnings warnings;
    const LogCapture log;
    Session session(server);
    QVERIFY(session.open());
    QString url = session.served.server.url();
    if (!inUrl.isNull()) {
        url.insert(url.indexOf(QLatin1String("://")) + 3,
                   "viewer:" + QString::fromLatin1(QUrl::toPercentEncoding(inUrl)) + '@');
        setPlayerUrl(session.player, url);
    }
    StallMeter stalls;
    stalls.restart();
    session.click(session.controls.playPauseButton);

    int refusals = inUrl == QString::fromLatin1(password) ? 0 : 1;
    for (const QString &answer : typed) {
        QDialog *dialog = credentialsDialog(session.player);
        QVERIFY(dialog);
        const QList<QLineEdit *> fields = dialog->findChildren<QLineEdit *>();
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields[1]->echoMode(), QLineEdit::Password);
        // After a first refusal, the dialog says that the last ones were refused.
        QCOMPARE(dialog->findChild<QLabel *>()->text().contains(QLatin1String("refused")), &answer != &typed.first());
        const QPointer<QDialog> shown(dialog);
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        if (answer.isNull()) {
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        } else {
            // Key by key with the events between handled, as a person types: sent in one go, the
            // keys would hold the window for the test's own sake, and the meter would count it.
            QTest::keyClicks(fields[0], QStringLiteral("viewer"), Qt::NoModifier, 1);
            QTest::keyClicks(fields[1], answer, Qt::NoModifier, 1);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            if (answer != QString::fromLatin1(password))
                ++refusals;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!shown, timeout);
    }
    if (plays) {
        QVERIFY(waitUntilStarted(session.player, timeout));
        QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    } else {
        // One line for each refusal, and no more asking: the window is the user's again.
        QTRY_COMPARE_WITH_TIMEOUT(log.errorLines().filter(QStringLiteral("Unauthorized (401)")).size(), refusals,
                                  timeout);
        // The dialog would have opened as the line was logged.
        QVERIFY(!session.player.findChild<QDialog *>());
        QTest::mouseClick(session.controls.stopButton, Qt::LeftButton);
        QVERIFY(!session.player.currentPipeline());
    }
    QCOMPARE(log.errorLines().filter(QStringLiteral("Unauthorized (401)")).size(), refusals);
    // Each try asks the server at most twice: once to learn how, once with the credentials.
    const int tries = refusals + (plays ? 1 : 0);
    QVERIFY2(session.requests("DESCRIBE").size() <= 2 * tries, qPrintable(session.requests("DESCRIBE").join('\n')));
    QVERIFY2(stalls.longestMs() <= windowHoldBoundMs(), qPrintable(QString::number(stalls.longestMs())));

    QCOMPARE(session.controls.urlEdit->text(), url);
    const QString shown = textShowingPassword(log, warnings, session.served.server, "viewer", password);
    QVERIFY2(shown.isEmpty(), qPrintable(shown));
}

void tst_EndToEnd::acrossHoles_data()
{
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<gint64>("from");
    QTest::addColumn<gint64>("lastBefore"); // the last frame before the hole, in the playing direction
    QTest::addColumn<gint64>("firstAfter");

    // Recorded 0-2 s, 3-5 s, 6-8 s and 9-11 s of the wall clock.
    const gint64 frame = GST_SECOND / 30;
    QTest::newRow("forward") << false << archiveStart + 4 * second << archiveStart + 5 * second - frame
                             << archiveStart + 6 * second;
    QTest::newRow("reverse") << true << archiveStart + 7 * second << archiveStart + 6 * second
                             << archiveStart + 5 * second - frame;
}

// Across a hole in the recording the picture goes straight on to the next recorded frame, and the
// label shows its real time.
void tst_EndToEnd::acrossHoles()
{
    QFETCH(bool, reverse);
    QFETCH(gint64, from);
    QFETCH(gint64, lastBefore);
    QFETCH(gint64, firstAfter);

    Session session(servedWith({"--duration", "8", "--gaps", "2,1"}));
    QVERIFY(session.open());
    QVERIFY(session.play());
    if (reverse) {
        // Turned back while it plays, as a user does.
        QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second / 2; }));
        session.toggle(session.controls.reverseOption);
    }
    session.typeDateTime(from);
    FrameLog frames(session.element("glimagesink").get(), "sink");
    const auto meter = session.meter();
    const auto beyond = [&](gint64 time, gint64 mark) { return reverse ? time <= mark : time >= mark; };
    QVERIFY(session.waitForPosition([&](gint64 now) { return std::llabs(now - from) < second / 2; }));
    QVERIFY(session.waitForPosition(
        [&](gint64 now) { return now >= archiveStart && beyond(now, firstAfter + (reverse ? -1 : 1) * second); }));

    const std::vector<FrameLog::Frame> arrivals = frames.taken();
    // Frame times are whole frames of the recording, rounded to the nanosecond.
    const auto near
        = [](GstClockTime time, gint64 expected) { return std::llabs(gint64(time) - expected) <= GST_MSECOND; };
    const auto after = std::find_if(arrivals.begin(), arrivals.end(),
                                    [&](const FrameLog::Frame &a) { return near(a.pts, firstAfter); });
    QString seen;
    for (const FrameLog::Frame &a : arrivals)
        seen += QString::number(double(gint64(a.pts) - archiveStart) / GST_SECOND, 'f', 3) + QLatin1Char(' ');
    QVERIFY2(after != arrivals.end() && after != arrivals.begin(), qPrintable(seen));
    const gint64 beforeHole = gint64((after - 1)->pts);
    if (frameTimingChecked()) {
        QVERIFY2(near(beforeHole, lastBefore), qPrintable(QString::number(beforeHole - archiveStart)));
    } else {
        const gint64 frame = GST_SECOND / 30;
        const int missing = int((std::llabs(lastBefore - beforeHole) + frame / 2) / frame);
        QVERIFY2(
            missing <= meter->window().qosMessages,
            qPrintable(
                QStringLiteral("%1 frames before the hole missing; %2").arg(missing).arg(meter->window().describe())));
    }
    // The frames around the hole come at the frame rate, with no wait for the missing second.
    const size_t hole = size_t(after - arrivals.begin());
    for (size_t i = std::max<size_t>(hole, 10) - 9; i < std::min(arrivals.size(), hole + 10); ++i)
        QVERIFY2(arrivals[i].arrived - arrivals[i - 1].arrived < 250000,
                 qPrintable(QStringLiteral("%1 ms before the frame at %2")
                                .arg((arrivals[i].arrived - arrivals[i - 1].arrived) / 1000)
                                .arg(gint64(arrivals[i].pts) - archiveStart)));
    // No position inside the hole was shown for long: the label moved past it.
    QVERIFY(beyond(session.position(), firstAfter));
}

QTEST_MAIN(tst_EndToEnd)
// A decoder that falls behind drops frames that would be shown late, which leaves the frames' times
// with a jump as a hole does. Told it is a second late, the decoder drops two seconds' frames; the
// player must take up the frame rate after them rather than take the jump for a hole and move the
// frames two seconds early, where the sink would drop them as late in turn.
void tst_EndToEnd::framesTheDecoderDropsAreNoHole()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));
    GstElement *pipeline = session.player.currentPipeline();
    const GstElementPtr sink = session.element("glimagesink");
    // Else the sink's own reports, a frame later, tell the decoder it is on time again.
    g_object_set(sink.get(), "qos", FALSE, nullptr);
    const GstElementPtr decoder = session.element(decoderName());
    QVERIFY(decoder);
    const GstPadPtr decoded(gst_element_get_static_pad(decoder.get(), "src"));
    GstClock *clock = gst_element_get_clock(pipeline);
    QVERIFY(clock);
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
    gst_object_unref(clock);

    LogCapture log;
    FrameLog frames(sink.get(), "sink");
    QVERIFY(gst_pad_send_event(decoded.get(), gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 2.0, second, now)));
    // The frames after the drop come on time: as many as the frame rate gives.
    QTRY_VERIFY_WITH_TIMEOUT(
        !frames.taken().empty() && frames.taken().back().pts >= frames.taken().front().pts + 3 * second, timeout);
    const std::vector<FrameLog::Frame> drawn = frames.taken();
    const auto gap
        = std::adjacent_find(drawn.begin(), drawn.end(), [](const FrameLog::Frame &a, const FrameLog::Frame &b) {
              return b.pts > a.pts + second / 2;
          });
    QVERIFY2(gap != drawn.end(), "the decoder dropped no frames");
    // The first frame after the drop may wait for its time; each one after comes once the one before
    // is drawn.
    QVERIFY(drawn.end() - gap > 3);
    const gint64 frameWall = drawn.back().arrived - (gap + 2)->arrived;
    const gint64 frameSpan = gint64(drawn.back().pts - (gap + 2)->pts) / 1000;
    QVERIFY2(qAbs(frameWall - frameSpan) < 200000,
             qPrintable(QStringLiteral("%1 ms of frames drawn in %2 ms").arg(frameSpan / 1000).arg(frameWall / 1000)));
    QVERIFY2(log.printedLines().filter(QStringLiteral("hole")).isEmpty(), qPrintable(log.printedLines().join('\n')));
}

#include "tst_endtoend.moc"
