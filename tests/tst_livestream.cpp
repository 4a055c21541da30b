/*
 * Checks how a stream is recognised as live or recorded, and how the player behaves on a live one.
 * The first test parses small SDP texts with GStreamer and compares the verdict of the free
 * function describesRecording() with the expected one. The second clicks through a player window
 * on a served live stream, over TCP or UDP and in one row through a proxy. It watches seeks and
 * frames at the sink, PLAY requests at the server and the debug log. The sink's recorders attach
 * to the current pipeline, so they are set up after the click that starts play.
 */
#include "pipeline/streamkind.h"
#include "player/videoplayer.h"
#include "stallingproxy.h"
#include "testsupport.h"
#include "timeline/recordingtimeline.h"

#include <QtTest>
#include <QtWidgets>

#include <optional>

namespace {

constexpr int playTimeout = 30000;

// An attribute put between the head and the video part belongs to the session; one put after the
// video part belongs to that media.
const QString sdpHead = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\n");
const QString sdpVideo = QStringLiteral("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");

} // namespace

// Cameras' live streams as well as recordings: which one the server serves is read from its
// description, and only a recording is sought.
class tst_LiveStream : public QObject
{
    Q_OBJECT

private slots:
    void describesRecording_data();
    void describesRecording();
    void liveStreamPlaysWithoutSeeks_data();
    void liveStreamPlaysWithoutSeeks();
};

void tst_LiveStream::describesRecording_data()
{
    QTest::addColumn<QString>("sdp");
    QTest::addColumn<bool>("recording");

    QTest::newRow("live: npt from now") << sdpHead + "a=range:npt=now-\r\n" + sdpVideo << false;
    QTest::newRow("live: no range") << sdpHead + sdpVideo << false;
    QTest::newRow("live: open clock range") << sdpHead + "a=range:clock=20251215T090000Z-\r\n" + sdpVideo << false;
    QTest::newRow("recording: npt range") << sdpHead + "a=range:npt=3974778000-3974778010\r\n" + sdpVideo << true;
    QTest::newRow("recording: clock range")
        << sdpHead + "a=range:clock=20251215T090000Z-20251215T100000Z\r\n" + sdpVideo << true;
    // The range follows the m= line here, so looking at the session's attributes alone would miss
    // it.
    QTest::newRow("recording: range on the media") << sdpHead + sdpVideo + "a=range:npt=0-60\r\n" << true;
}

void tst_LiveStream::describesRecording()
{
    QFETCH(QString, sdp);
    QFETCH(bool, recording);

    GstSDPMessage *message = nullptr;
    QCOMPARE(gst_sdp_message_new(&message), GST_SDP_OK);
    const QByteArray text = sdp.toUtf8();
    QCOMPARE(
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), message),
        GST_SDP_OK);
    // The leading :: is needed: inside this class the plain name finds the test slot, which takes
    // no message.
    QCOMPARE(::describesRecording(message), recording);
    gst_sdp_message_free(message);
}

void tst_LiveStream::liveStreamPlaysWithoutSeeks_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("rangeDescribed");
    QTest::newRow("TCP (replay mode)") << true << true;
    QTest::newRow("UDP") << false << true;
    // A camera that describes no range stays live: its PLAY is answered with a range without end.
    QTest::newRow("TCP, no range described") << true << false;
}

void tst_LiveStream::liveStreamPlaysWithoutSeeks()
{
    QFETCH(bool, tcp);
    QFETCH(bool, rangeDescribed);

    ServedPlayer served({QStringLiteral("--live")});
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    // Declared outside the if so that it lasts the whole test, and after served so that it is gone
    // before the server it forwards to.
    std::optional<StallingProxy> proxy;
    if (!rangeDescribed) {
        proxy.emplace(served.server.port());
        proxy->leaveOutDescribedRanges();
        QUrl proxied(served.server.url());
        proxied.setPort(proxy->port());
        setPlayerUrl(player, proxied.toString());
    }
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    // A click toggles the option, so it is sent only when the state differs from the row's.
    if (controls.tcpOption->isChecked() != tcp)
        controls.tcpOption->click();

    StallMeter stalls;
    stalls.restart();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(player.currentPipeline());
    SeekRecorder seeks(findElement(player.currentPipeline(), "glimagesink").get());
    BufferCounter frames(findElement(player.currentPipeline(), "glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, playTimeout);
    QVERIFY(seeks.seeks().empty());

    // What a live stream cannot do is refused with one line, and the stream plays on.
    const int playsBefore = served.server.requests().filter(QStringLiteral("request PLAY ")).size();
    // Capturing starts just before the two clicks: the exact comparison below takes each click's
    // own line followed by the refusal, and nothing else.
    LogCapture log;
    QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
    QTest::mouseClick(controls.nextFrameButton, Qt::LeftButton);
    const QString refusal
        = QStringLiteral("    The stream is live: it cannot be sought, stepped, sped up or played backwards.");
    QCOMPARE(log.debugLines(), QStringList({"[seekForward10] seek called", refusal, "Next frame (forward)", refusal}));
    // The timeline says so, and a click on it seeks nowhere.
    auto *timeline = player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
    QVERIFY(timeline);
    QTRY_VERIFY_WITH_TIMEOUT(timeline->isLive(), playTimeout);
    QTest::mouseClick(timeline, Qt::LeftButton, {}, QPoint(timeline->width() / 3, timeline->height() / 2));
    // Counted after the clicks: thirty more frames show that play goes on, and give a wrongly sent
    // seek time to turn up before the checks that follow.
    const int framesBefore = frames.count();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= framesBefore + 30, playTimeout);
    QVERIFY(seeks.seeks().empty());
    // No seek event at the sink is not enough: the server must not have been asked to play anew
    // either.
    QCOMPARE(served.server.requests().filter(QStringLiteral("request PLAY ")).size(), playsBefore);
    QVERIFY(player.isPlaying());
    const qint64 longest = stalls.longestMs();
    QVERIFY2(longest <= windowHoldBoundMs(), qPrintable(QString::number(longest)));
}

QTEST_MAIN(tst_LiveStream)
#include "tst_livestream.moc"
