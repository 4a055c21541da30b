#include "cadence.h"
#include "pipeline/streamclock.h"
#include "stallingproxy.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <csignal>

namespace {

constexpr gint64 second = GST_SECOND;
// After any click the window answers again within this.

// The start of the range that the server's last PLAY asked for, in stream clock time.
std::optional<gint64> lastPlayStart(Session &session)
{
    const QStringList plays = session.requests("PLAY");
    if (plays.isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral(" Range=clock=(\\d{8}T\\d{6}(\\.\\d+)?)Z-")).match(plays.last());
    if (!match.hasMatch())
        return std::nullopt;
    QDateTime start = QDateTime::fromString(match.captured(1).left(15), QStringLiteral("yyyyMMddTHHmmss"));
    start.setTimeSpec(Qt::UTC);
    const std::optional<gint64> whole = streamClockFromDateTime(start);
    // "31.1" is 100 ms, not 1 ms.
    const QString fraction = match.captured(2).mid(1).leftJustified(9, QLatin1Char('0')).left(9);
    return whole ? std::optional<gint64>(*whole + fraction.toLongLong()) : std::nullopt;
}

QString errorsAbout(const LogCapture &log, const QString &start)
{
    return log.errorLines().filter(start).join(QLatin1Char('\n'));
}

enum class Change { Speed, Reverse, Intra };

} // namespace

Q_DECLARE_METATYPE(Change)

// Actions in quick succession, as people make them: each lands where the user meant it to, and
// the window keeps answering whatever the stream is doing.
class tst_QuickSuccession : public QObject
{
    Q_OBJECT

private slots:
    void jumpsInQuickSuccession_data();
    void jumpsInQuickSuccession();
    void jumpBeforeTheStreamPlays();
    void changeDuringSeekKeepsTarget_data();
    void changeDuringSeekKeepsTarget();
    void stopAnswersAtOnce_data();
    void stopAnswersAtOnce();
    void playAgainstSilentServer();
    void playAfterStepsPlays();
    void actionsWhileUnansweredGoAsOne();
};

void tst_QuickSuccession::jumpsInQuickSuccession_data()
{
    QTest::addColumn<bool>("forward");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<gint64>("from"); // into the recording

    QTest::newRow("+ 10s three times within 300 ms") << true << 150 << 2 * second;
    QTest::newRow("+ 10s three times within 60 ms") << true << 30 << 2 * second;
    QTest::newRow("- 10s three times within 300 ms") << false << 150 << 40 * second;
}

void tst_QuickSuccession::jumpsInQuickSuccession()
{
    QFETCH(bool, forward);
    QFETCH(int, gapMs);
    QFETCH(gint64, from);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    if (from > 10 * second) {
        session.typeDateTime(archiveStart + from);
        session.controls.playPauseButton->setFocus();
    }
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= archiveStart + from + second / 2; }));
    QPushButton *button = forward ? session.controls.forwardButton : session.controls.backButton;

    LogCapture log;
    const auto meter = session.meter();
    const int framesBefore = meter->framesSeen();
    const gint64 clickedAt = session.position();
    for (int click = 0; click < 3; ++click) {
        if (click > 0)
            QTest::qWait(gapMs);
        session.click(button);
    }
    const gint64 target = clickedAt + (forward ? 30 : -30) * second;

    // The label shows the target at once; the stream then plays on from there.
    QVERIFY2(
        session.waitForPosition([&](gint64 now) { return now > target + second / 4 && now < target + 2 * second; }),
        qPrintable(QStringLiteral("at %1 s, wanted %2 s")
                       .arg(double(session.position() - archiveStart) / 1e9)
                       .arg(double(target - archiveStart) / 1e9)));
    QTRY_VERIFY2_WITH_TIMEOUT(lastPlayStart(session) && qAbs(*lastPlayStart(session) - target) < second / 2,
                              qPrintable(session.requests("PLAY").join(QLatin1Char('\n'))), userTimeout);
    QCOMPARE(errorsAbout(log, QStringLiteral("Unable to retrieve")), QString());
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
}

// A jump made before a new stream plays has no position to count from: it is made from where the
// stream starts, once it plays, and never from the stream clock's zero.
void tst_QuickSuccession::jumpBeforeTheStreamPlays()
{
    Session session;
    QVERIFY(session.open());
    session.click(session.controls.playPauseButton);
    session.click(session.controls.forwardButton);
    const gint64 target = archiveStart + 10 * second;
    QVERIFY2(session.waitForPosition([&](gint64 now) { return now > target && now < target + 2 * second; }),
             qPrintable(QString::number(double(session.position() - archiveStart) / 1e9)));
    // The server's log of that PLAY may come after the label has moved on.
    QTRY_VERIFY2_WITH_TIMEOUT(lastPlayStart(session) && qAbs(*lastPlayStart(session) - target) < second / 2,
                              qPrintable(session.requests("PLAY").join(QLatin1Char('\n'))), userTimeout);
}

void tst_QuickSuccession::changeDuringSeekKeepsTarget_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("speed 2 just after + 10s") << Change::Speed;
    QTest::newRow("reverse just after + 10s") << Change::Reverse;
    QTest::newRow("Intra just after + 10s") << Change::Intra;
}

void tst_QuickSuccession::changeDuringSeekKeepsTarget()
{
    QFETCH(Change, change);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));

    LogCapture log;
    const gint64 clickedAt = session.position();
    session.click(session.controls.forwardButton);
    switch (change) {
    case Change::Speed:
        session.typeInto(session.controls.speedBox, QStringLiteral("2"));
        break;
    case Change::Reverse:
        session.toggle(session.controls.reverseOption);
        break;
    case Change::Intra:
        session.chooseFrameMode(QStringLiteral("Intra"));
        break;
    }
    const gint64 target = clickedAt + 10 * second;

    // The stream goes on from the jump's target: the change never falls back to where it was.
    QVERIFY2(session.waitForPosition([&](gint64 now) { return qAbs(now - target) < 3 * second / 2; }),
             qPrintable(QString::number(double(session.position() - archiveStart) / 1e9)));
    // Frames from the target: the label then moves away from it.
    QVERIFY(session.waitForPosition([&](gint64 now) { return now != target; }));
    gint64 farthestBack = target;
    QVERIFY(session.waitForPosition([&](gint64 now) {
        farthestBack = qMin(farthestBack, now);
        return qAbs(now - target) > 2 * second;
    }));
    QVERIFY2(farthestBack > clickedAt + 5 * second,
             qPrintable(QString::number(double(farthestBack - archiveStart) / 1e9)));
    QCOMPARE(errorsAbout(log, QStringLiteral("Unable to retrieve")), QString());
}

enum class StopCase { DuringSeek, PausedThenSeek, ServerStoppedSending, JumpWhileServerStopped };
Q_DECLARE_METATYPE(StopCase)

void tst_QuickSuccession::stopAnswersAtOnce_data()
{
    QTest::addColumn<StopCase>("when");
    QTest::newRow("during a seek") << StopCase::DuringSeek;
    QTest::newRow("after pausing, then seeking") << StopCase::PausedThenSeek;
    QTest::newRow("while the server has stopped sending") << StopCase::ServerStoppedSending;
    QTest::newRow("after a jump while the server has stopped") << StopCase::JumpWhileServerStopped;
}

void tst_QuickSuccession::stopAnswersAtOnce()
{
    QFETCH(StopCase, when);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    const auto killStopped = qScopeGuard([&] { ::kill(pid_t(session.served.server.processId()), SIGKILL); });
    GWeakRef built;
    g_weak_ref_init(&built, session.player.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&built); });

    StallMeter stalls;
    stalls.restart();
    switch (when) {
    case StopCase::DuringSeek:
        session.click(session.controls.forwardButton);
        break;
    case StopCase::PausedThenSeek:
        QVERIFY(session.pause());
        session.click(session.controls.forwardButton);
        break;
    case StopCase::ServerStoppedSending:
        ::kill(pid_t(session.served.server.processId()), SIGSTOP);
        break;
    case StopCase::JumpWhileServerStopped:
        ::kill(pid_t(session.served.server.processId()), SIGSTOP);
        session.click(session.controls.forwardButton);
        qInfo("after the jump: longest stall %lld ms", stalls.longestMs());
        break;
    }
    session.click(session.controls.stopButton);
    const std::shared_ptr<qint64> answered = postProbe(&session.player);
    QTRY_VERIFY_WITH_TIMEOUT(*answered >= 0, userTimeout);
    QVERIFY(!session.player.currentPipeline());
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&built))), userTimeout);
    const qint64 longest = stalls.longestMs();
    qInfo("longest stall %lld ms", longest);
    QVERIFY2(longest <= windowHoldBoundMs(), qPrintable(QString::number(longest)));
}

// The source waits for an answer for seconds; the window does not.
void tst_QuickSuccession::playAgainstSilentServer()
{
    Session session;
    QVERIFY(session.open());
    const auto killStopped = qScopeGuard([&] { ::kill(pid_t(session.served.server.processId()), SIGKILL); });
    ::kill(pid_t(session.served.server.processId()), SIGSTOP);

    StallMeter stalls;
    stalls.restart();
    session.click(session.controls.playPauseButton);
    const std::shared_ptr<qint64> answered = postProbe(&session.player);
    QTRY_VERIFY_WITH_TIMEOUT(*answered >= 0, userTimeout);
    QVERIFY(session.player.currentPipeline());
    QVERIFY(session.player.isPlaying());
    // Still waiting for the server, the window takes the next click.
    QTest::qWait(1000);
    session.click(session.controls.stopButton);
    QVERIFY(!session.player.currentPipeline());
    const qint64 longest = stalls.longestMs();
    qInfo("longest stall %lld ms", longest);
    QVERIFY2(longest <= windowHoldBoundMs(), qPrintable(QString::number(longest)));
}

// Steps beyond the frames already on their way leave the sink waiting for one more, which the
// paused source never sends; play must still start the stream again, and at once.
void tst_QuickSuccession::playAfterStepsPlays()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));
    const int pausesBefore = session.requests("PAUSE").size();
    for (int press = 0; press < 8; ++press)
        session.click(session.controls.nextFrameButton);
    QVERIFY(session.waitForServerPaused(pausesBefore));
    const int playsBefore = session.requests("PLAY").size();
    const gint64 steppedTo = session.position();

    StallMeter stalls;
    stalls.restart();
    session.click(session.controls.playPauseButton);
    const auto stateOf = [&] {
        GstState state = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(session.player.currentPipeline(), &state, &pending, 0);
        return QStringLiteral("%1, going to %2")
            .arg(QString::fromUtf8(gst_element_state_get_name(state)),
                 QString::fromUtf8(gst_element_state_get_name(pending)));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(session.requests("PLAY").size() > playsBefore, qPrintable(stateOf()), userTimeout);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > steppedTo + second; }));
    const qint64 longest = stalls.longestMs();
    QVERIFY2(longest <= windowHoldBoundMs(), qPrintable(QString::number(longest)));
}

// Actions made while a seek waits for the server do not queue up one seek each: once the server
// answers, one seek goes, composed of all of them.
void tst_QuickSuccession::actionsWhileUnansweredGoAsOne()
{
    Session session;
    StallingProxy proxy(session.served.server.port());
    setPlayerUrl(session.player, QStringLiteral("rtsp://127.0.0.1:%1/replay/RI1_CAM-1-VIDEO-1").arg(proxy.port()));
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    const int playsBefore = session.requests("PLAY").size();
    proxy.stopAnswering();
    const gint64 jumpedFrom = session.position();
    session.click(session.controls.forwardButton);
    const auto heldPlay = [&] {
        const std::vector<StallingProxy::Request> requests = proxy.requests();
        return !requests.empty() && requests.back().method == QLatin1String("PLAY") && !requests.back().passedOn;
    };
    QTRY_VERIFY_WITH_TIMEOUT(heldPlay(), userTimeout);

    session.typeInto(session.controls.speedBox, QStringLiteral("2"));
    session.chooseFrameMode(QStringLiteral("Intra"));
    session.click(session.controls.forwardButton);
    session.typeInto(session.controls.speedBox, QStringLiteral("4"));
    session.click(session.controls.forwardButton);
    // The label shows the pending target at its next update.
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= jumpedFrom + 30 * second; }));
    const gint64 wanted = session.position();
    QVERIFY2(wanted >= jumpedFrom + 30 * second && wanted < jumpedFrom + 31 * second,
             qPrintable(QString::number(wanted - jumpedFrom)));
    proxy.answerAgain();

    // The held seek's PLAY, then one more.
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 2, userTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(session.position() > wanted, userTimeout);
    const QString composed = session.requests("PLAY").last();
    // Key frames only go at a speed rather than a scale.
    QVERIFY2(composed.contains(QLatin1String(" Speed=4 Frames=intra ")), qPrintable(composed));
    const std::optional<gint64> start = lastPlayStart(session);
    QVERIFY(start);
    QVERIFY2(qAbs(*start - wanted) < GST_MSECOND,
             qPrintable(QStringLiteral("shown %1 s, jumped from %2 s: %3")
                            .arg(double(wanted - archiveStart) / GST_SECOND, 0, 'f', 3)
                            .arg(double(jumpedFrom - archiveStart) / GST_SECOND, 0, 'f', 3)
                            .arg(session.requests("PLAY").join(QLatin1Char('\n')))));
    // Key frames only, four seconds of them each second.
    VERIFY_CADENCE(*session.meter(), -1, (Cadence{4, 30 * frameTime}));
    QCOMPARE(session.requests("PLAY").size(), playsBefore + 2);
    QCOMPARE(proxy.connections(), 1);
}

QTEST_MAIN(tst_QuickSuccession)
#include "tst_quicksuccession.moc"
