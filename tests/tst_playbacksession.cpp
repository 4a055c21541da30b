/*
 * Takes a PlaybackSession through opening, seeking, speed changes, stepping, a silent server and
 * stopping, and checks positions against the known start of the generated recording. One server
 * process is shared by the tests, except for the one that freezes its server and so starts its
 * own. Each test builds a fresh Session and calls start() first, because the sink and its meter
 * can only be found once play() has built a pipeline. Seeks and speeds are then judged by how far
 * the position moves in a second, and steps by the timestamps that stepShown adds to shown.
 */
#include "engine/playbacksession.h"
#include "enginesupport.h"

#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace {

constexpr int timeout = 30000;
// The server's generated recording begins at 2025-12-15 09:00:00 UTC, 30 frames a second.
constexpr gint64 archiveStart = G_GINT64_CONSTANT(3974778000) * GST_SECOND;
// Integer division gives 33333333 ns, slightly under the true frame time, so timestamps are
// compared with a tolerance and not for equality.
constexpr gint64 frameTime = GST_SECOND / 30;

// No window: the sink draws into one of its own.
struct OwnWindow : VideoOutput
{
    void attach(GstElement *) override { }
};

// A session on its own, against the loopback server, with the frames at its sink watched.
struct Session
{
    explicit Session(const ServerProcess &server)
    {
        session.setUrl(server.url());
        QObject::connect(&session, &PlaybackSession::stepShown, [this](gint64 at) { shown.push_back(at); });
    }
    // Waits first for the pipeline, then for a position inside the recording, each for up to the
    // full timeout. It may be called again after a stop: sink and meter are then replaced by those
    // of the new pipeline.
    bool start()
    {
        session.play();
        if (!waitUntilStarted(session.currentPipeline(), timeout))
            return false;
        sink = findElement(session.currentPipeline(), "glimagesink");
        meter = std::make_unique<FrameMeter>(session.currentPipeline(), sink.get());
        return QTest::qWaitFor([this] { return session.position() >= archiveStart; }, timeout);
    }
    // Without a position this gives -1, which lies before any time in the recording.
    gint64 position() const { return session.position().value_or(-1); }
    // Once the frames of the last seek come, how far the position moves in a second of play.
    qint64 advanceOverASecond()
    {
        // More than three further frames must arrive before the measured second begins, so the
        // wait for the stream to resume is not counted. If they don't come the result is 0, which
        // fails the callers' checks; in reverse play it is negative.
        const int before = meter->framesSinceFlush();
        if (!QTest::qWaitFor([&] { return meter->framesSinceFlush() > before + 3; }, timeout))
            return 0;
        const gint64 from = position();
        QTest::qWait(1000);
        return position() - from;
    }

    // The order matters: session is given output, and meter watches sink, so destruction in
    // reverse takes meter before sink and session before output.
    OwnWindow output;
    PlaybackSession session{output};
    GstElementPtr sink;
    std::unique_ptr<FrameMeter> meter;
    std::vector<gint64> shown;
};

// The order of the arguments counts: 0 and 33.3 ms pass, while the same two swapped are 66.7 ms
// off and fail, as does a skipped or repeated frame.
bool neighbours(gint64 earlier, gint64 later)
{
    return std::llabs(later - earlier - frameTime) < GST_MSECOND;
}

} // namespace

// The playback engine without a window: each of the user's actions on a session, against
// replay-server, watched at the sink and in the server's requests.
class tst_PlaybackSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void playsAndJumps();
    void speeds_data();
    void speeds();
    void typedTime();
    void stepsBothWays();
    void unansweredSeek();
    void stopLetsTheStreamGo();

private:
    std::unique_ptr<ServerProcess> server;
};

void tst_PlaybackSession::initTestCase()
{
    // Sixty seconds leave room for the furthest target used, 33.5 s, and the play after it.
    server = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(server->isRunning());
}

void tst_PlaybackSession::cleanupTestCase()
{
    server.reset();
}

void tst_PlaybackSession::playsAndJumps()
{
    Session played(*server);
    // Set up before start(), so that the change to Connecting is caught as well.
    QSignalSpy states(&played.session, &PlaybackSession::stateChanged);
    QVERIFY(played.start());
    QCOMPARE(states.first().first().value<PlaybackSession::State>(), PlaybackSession::State::Connecting);
    QCOMPARE(states.last().first().value<PlaybackSession::State>(), PlaybackSession::State::Playing);
    QVERIFY(played.session.isPlaying());

    const gint64 from = played.position();
    // Forgets the PLAY that opened the stream, so that the count at the end covers the jump alone.
    server->dropRequests();
    // With false the time is an offset from the current position; typedTime() passes true with an
    // absolute time.
    played.session.seek(10 * GST_SECOND, false);
    // The target shows at once, then the frames from there.
    QVERIFY(played.position() >= from + 10 * GST_SECOND);
    const qint64 moved = played.advanceOverASecond();
    QVERIFY2(moved > GST_SECOND / 2, qPrintable(QString::number(moved)));
    // Ten seconds of jump, the measured second and the wait for frames before it must fit under 13
    // s.
    QVERIFY(played.position() - from > 10 * GST_SECOND && played.position() - from < 13 * GST_SECOND);
    QCOMPARE(server->requests().filter(QStringLiteral("request PLAY ")).size(), 1);
}

void tst_PlaybackSession::speeds_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<bool>("reverse");
    QTest::newRow("2x") << 2.0 << false;
    QTest::newRow("reverse") << 1.0 << true;
}

void tst_PlaybackSession::speeds()
{
    QFETCH(double, speed);
    QFETCH(bool, reverse);
    Session played(*server);
    QVERIFY(played.start());
    // From the middle, so that reverse has room.
    played.session.seek(20 * GST_SECOND, false);
    QVERIFY(played.advanceOverASecond() > 0);
    played.session.setSpeed(speed);
    played.session.setReverse(reverse);
    const qint64 moved = played.advanceOverASecond();
    const double rate = double(moved) / GST_SECOND;
    const double expected = reverse ? -speed : speed;
    // The tolerance grows with the speed: 2x passes between 1.4 and 2.6, reverse between -1.3 and
    // -0.7.
    QVERIFY2(std::abs(rate - expected) < 0.3 * speed, qPrintable(QString::number(rate)));
}

void tst_PlaybackSession::typedTime()
{
    Session played(*server);
    QVERIFY(played.start());
    // At 30 frames a second 33.5 s is exactly frame 1005, and a seek that landed on the whole
    // second would be 500 ms off.
    const gint64 target = archiveStart + 33 * GST_SECOND + 500 * GST_MSECOND;
    played.session.seek(target, true);
    QVERIFY(played.advanceOverASecond() > 0);
    // The first frame shown from there is the one at the target.
    const std::vector<GstClockTime> timestamps = played.meter->window().timestamps;
    QVERIFY(std::any_of(timestamps.begin(), timestamps.end(),
                        [&](GstClockTime at) { return std::llabs(gint64(at) - target) < frameTime; }));
}

void tst_PlaybackSession::stepsBothWays()
{
    Session played(*server);
    QVERIFY(played.start());
    played.session.pause();
    QVERIFY(!played.session.isPlaying());
    for (int press = 1; press <= 10; ++press) {
        played.session.stepForward();
        // Each press waits for its own frame before the next, so steps don't overlap and each must
        // be reported once.
        QTRY_COMPARE_WITH_TIMEOUT(int(played.shown.size()), press, timeout);
        QTRY_COMPARE_WITH_TIMEOUT(played.session.frameOnScreen(), std::optional<gint64>(played.shown.back()), timeout);
    }
    for (size_t at = 1; at < played.shown.size(); ++at)
        QVERIFY(neighbours(played.shown[at - 1], played.shown[at]));
    for (int press = 1; press <= 10; ++press) {
        played.session.stepBack();
        QTRY_COMPARE_WITH_TIMEOUT(int(played.shown.size()), 10 + press, timeout);
        QTRY_COMPARE_WITH_TIMEOUT(played.session.frameOnScreen(), std::optional<gint64>(played.shown.back()), timeout);
        // The newest frame goes in as the earlier one, since this step went back. The first press
        // is compared with the last frame stepped forward to.
        QVERIFY(neighbours(played.shown.back(), played.shown[played.shown.size() - 2]));
    }
    // Play goes on from the frame stepped to.
    const gint64 stepped = played.shown.back();
    played.session.play();
    QVERIFY(played.advanceOverASecond() > 0);
    QVERIFY(played.position() > stepped && played.position() < stepped + 3 * GST_SECOND);
}

// A server that stops answering a seek: given up after the bound, and the stream opened again
// where the user wants it.
void tst_PlaybackSession::unansweredSeek()
{
    ServerProcess stalling({QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(stalling.isRunning());
    Session played(stalling);
    QVERIFY(played.start());
    QSignalSpy unanswered(&played.session, &PlaybackSession::requestUnanswered);
    // A weak reference lets the old pipeline be told from its successor without keeping it alive.
    GWeakRef stuck;
    g_weak_ref_init(&stuck, played.session.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&stuck); });
    ::kill(pid_t(stalling.processId()), SIGSTOP);
    // Lets the process run again on an early return too. As the last guard declared it acts first,
    // so the server can answer while the session is taken down.
    const auto resume = qScopeGuard([&] { ::kill(pid_t(stalling.processId()), SIGCONT); });
    played.session.seek(10 * GST_SECOND, false);
    QTRY_COMPARE_WITH_TIMEOUT(unanswered.size(), 1, timeout);
    // The seconds are left out, as they depend on where play was when the seek was made.
    QVERIFY(unanswered.first().first().toString().startsWith(QLatin1String("the seek to 2025-12-15 09:00:")));
    // Should the old pipeline be gone already, the weak reference gives null, and the check then
    // still demands that there is a current one.
    QVERIFY(played.session.currentPipeline() != GstElementPtr(GST_ELEMENT(g_weak_ref_get(&stuck))).get());
    ::kill(pid_t(stalling.processId()), SIGCONT);
    QVERIFY(waitUntilStarted(played.session.currentPipeline(), timeout));
    QVERIFY(played.session.isPlaying());
}

void tst_PlaybackSession::stopLetsTheStreamGo()
{
    Session played(*server);
    QVERIFY(played.start());
    GWeakRef built;
    g_weak_ref_init(&built, played.session.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&built); });
    // Set up after start(), so it sees only what stop() causes. The state must change before
    // stop() returns, while the pipeline itself may take longer to go and is polled for.
    QSignalSpy states(&played.session, &PlaybackSession::stateChanged);
    played.session.stop();
    QCOMPARE(states.size(), 1);
    QCOMPARE(states.first().first().value<PlaybackSession::State>(), PlaybackSession::State::Stopped);
    QVERIFY(!played.session.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&built))), timeout);
    // And opens again from the same settings.
    QVERIFY(played.start());
}

QTEST_GUILESS_MAIN(tst_PlaybackSession)
#include "tst_playbacksession.moc"
