#include "cadence.h"
#include "hostileserver.h"
#include "player/videoplayer.h"
#include "stallingproxy.h"
#include "testsupport.h"
#include "usersession.h"

#include <QtNetwork/QTcpServer>
#include <QtTest>
#include <QtWidgets>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// After any click, whatever the server does, the window answers again within this.
constexpr int timeout = 30000;
// Twice those 20 s, so a report that comes late on a slow machine still counts.
constexpr int outcomeTimeout = 40000; // the source gives up on a silent server after 20 s
// Begins with the slash, so URLs built by hand put nothing between port and path.
const QString replayPath = QStringLiteral("/replay/RI1_CAM-1-VIDEO-1");

// Warnings, errors and end of stream on a pipeline's bus, beside the player's own handler.
// The record lives as long as the bus, so a late message finds it.
class BusRecorder
{
public:
    // The pipeline must exist. No signal watch is added here: "message" is emitted only while
    // another party keeps a watch on the bus.
    explicit BusRecorder(GstElement *pipeline)
    {
        const GstBusPtr bus(gst_element_get_bus(pipeline));
        // The handler gets its own heap-allocated shared pointer, and GLib calls the deleter when
        // the closure goes. The handler is not disconnected by the recorder, so without this share
        // a message after the recorder's end would write to freed memory.
        g_signal_connect_data(
            bus.get(), "message", G_CALLBACK(onMessage), new std::shared_ptr<Record>(record),
            [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Record> *>(data); }, GConnectFlags(0));
    }
    QStringList messages() const
    {
        // The list is copied under the lock, so callers can walk it while further messages arrive.
        QMutexLocker lock(&record->mutex);
        return record->messages;
    }

private:
    struct Record
    {
        QMutex mutex;
        QStringList messages;
    };
    // Turns a message into one line of text: "eos" alone, or type, sender, message and detail, as
    // in "warning from <source>: <message> (<detail>)". faultIsSurvived matches these lines whole,
    // so its patterns depend on this wording.
    static void onMessage(GstBus *, GstMessage *message, gpointer data)
    {
        GError *error = nullptr;
        gchar *detail = nullptr;
        // Both parse calls hand over an error and a detail that this function must free. End of
        // stream leaves both null, which is why the text is extended only if there is an error.
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
            gst_message_parse_warning(message, &error, &detail);
        else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &detail);
        else if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS)
            return;
        QString text = QString::fromUtf8(GST_MESSAGE_TYPE_NAME(message));
        if (error) {
            // The three-argument arg() replaces all places in one pass, so a percent sign inside a
            // message is not taken for a place. simplified() folds the line breaks of the detail
            // into spaces, which keeps the report on one line.
            text += QStringLiteral(" from %1: %2 (%3)")
                        .arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                             QString::fromUtf8(error->message), QString::fromUtf8(detail).simplified());
            g_error_free(error);
            g_free(detail);
        }
        Record &record = **static_cast<std::shared_ptr<Record> *>(data);
        QMutexLocker lock(&record.mutex);
        record.messages.append(text);
    }
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// How the RTSP source words a report: "<source>: <message> (<file>(<line>): <routine> (): <path>[: <detail>])".
QString sourceReport(const QString &source, const QString &message, const QString &routine, const QString &detail)
{
    // Returns a regular expression without anchors, which callers add. Message, source and detail
    // are escaped and match literally, while routine stays a pattern, so "a|b" accepts either
    // name. The directory before the file name and the line number are left open. With the detail
    // "Not Found (404)" the match ends in "<source>: Not Found (404))"; with an empty detail it
    // ends right after the source's name.
    return QRegularExpression::escape(source + QStringLiteral(": ") + message + QStringLiteral(" ("))
        + QStringLiteral("[^()]*gstrtspsrc\\.c\\(\\d+\\): (") + routine + QStringLiteral(") \\(\\): ")
        + QRegularExpression::escape(QStringLiteral("/GstPipeline:plop/GstRTSPSrc:") + source
                                     + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail)
                                     + QStringLiteral(")"));
}

// Answers OPTIONS properly, DESCRIBE with the given bytes (its CSeq for "$CSEQ"), and nothing else.
HostileServer::Misbehaviour describingWith(const QByteArray &describeAnswer)
{
    HostileServer::Misbehaviour misbehaviour;
    misbehaviour.answer = [describeAnswer](const QByteArray &request, const QByteArray &) {
        const QByteArray method = HostileServer::methodOf(request);
        if (method == "OPTIONS")
            return HostileServer::answerTo(request, "200 OK",
                                           "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n");
        if (method == "DESCRIBE")
            return QByteArray(describeAnswer).replace("$CSEQ", HostileServer::cseq(request));
        return HostileServer::answerTo(request, "501 Not Implemented");
    };
    return misbehaviour;
}

// Wraps a description in a well-formed answer, so that any fault lies in the SDP alone. The length
// is counted from the bytes given: the malformed text used below has 46, giving "Content-Length:
// 46". $CSEQ is left for FakeRtspServer to fill in.
QByteArray sdpAnswer(const QByteArray &sdp)
{
    return "RTSP/1.0 200 OK\r\nCSeq: $CSEQ\r\nContent-Type: application/sdp\r\nContent-Length: "
        + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
}

// Killed, LiveKilled and Stopped strike once frames are flowing; the others are in place before
// play is clicked.
enum class Fault {
    NoListener,
    NotFound,
    WrongPassword,
    Killed,
    LiveKilled,
    Stopped,
    SilentFromStart,
    GarbageDescribe,
    BrokenSdp,
    NotH264
};

} // namespace

// Lets the enum travel through the test table with addColumn and QFETCH. The macro has to stand at
// global scope, after the type.
Q_DECLARE_METATYPE(Fault)

class tst_ServerFaults : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase first and cleanupTestCase last, and calls a test once for each row
    // of the function with the same name plus "_data".
    void initTestCase();
    void cleanupTestCase();
    void faultIsSurvived_data();
    void faultIsSurvived();
    void stopWhileServerSilent();
    void unansweredSeek_data();
    void unansweredSeek();

private:
    // Serves every test in the run, so its list of requests also holds those of earlier rows.
    std::unique_ptr<ServerProcess> goodServer;
};

void tst_ServerFaults::initTestCase()
{
    // Long enough for two jumps from its start.
    goodServer = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--duration"), QStringLiteral("60")});
    // A failure here keeps Qt Test from running the tests, which all need this server.
    QVERIFY(goodServer->isRunning());
}

void tst_ServerFaults::cleanupTestCase()
{
    goodServer.reset();
}

void tst_ServerFaults::faultIsSurvived_data()
{
    QTest::addColumn<Fault>("fault");
    // What the source reports: an error, or else a warning (or nothing) before the end of the stream.
    QTest::addColumn<bool>("errorLogged");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("routine"); // a pattern
    QTest::addColumn<QString>("detail");
    // What the description tells, before the source would report anything: no video to show.
    QTest::addColumn<QString>("noVideo");

    const QString couldNotRead = QStringLiteral("Could not read from resource.");
    // A request that gets no good answer is reported by the receiver and again by the sender.
    const QString failedRequest = QStringLiteral("gst_rtsp_src_receive_response|gst_rtspsrc_try_send");
    QTest::newRow("nothing listening") << Fault::NoListener << true
                                       << QStringLiteral("Could not open resource for reading and writing.")
                                       << QStringLiteral("gst_rtspsrc_retrieve_sdp")
                                       << QStringLiteral("Failed to connect. (Generic error)") << QString();
    QTest::newRow("unknown path") << Fault::NotFound << true << QStringLiteral("Not found")
                                  << QStringLiteral("gst_rtspsrc_send") << QStringLiteral("Not Found (404)")
                                  << QString();
    QTest::newRow("wrong password") << Fault::WrongPassword << true << QStringLiteral("Unauthorized")
                                    << QStringLiteral("gst_rtspsrc_send") << QStringLiteral("Unauthorized (401)")
                                    << QString();
    QTest::newRow("server killed while streaming")
        << Fault::Killed << false << couldNotRead << QStringLiteral("gst_rtspsrc_loop_interleaved")
        << QStringLiteral("The server closed the connection.") << QString();
    QTest::newRow("live server killed while streaming")
        << Fault::LiveKilled << false << couldNotRead << QStringLiteral("gst_rtspsrc_loop_interleaved")
        << QStringLiteral("The server closed the connection.") << QString();
    QTest::newRow("server stops sending while streaming")
        << Fault::Stopped << false << QString() << QString() << QString() << QString();
    QTest::newRow("server never answers")
        << Fault::SilentFromStart << true << couldNotRead << failedRequest
        << QStringLiteral("Could not receive message. (Timeout while waiting for server response)") << QString();
    QTest::newRow("garbage answer to DESCRIBE")
        << Fault::GarbageDescribe << true << couldNotRead << failedRequest
        << QStringLiteral("Could not receive message. (Parse error)") << QString();
    QTest::newRow("malformed SDP")
        << Fault::BrokenSdp << true
        << QStringLiteral("No supported stream was found. You might need to allow more transport protocols or may "
                          "otherwise be missing the right GStreamer RTSP extension plugin.")
        << QStringLiteral("gst_rtspsrc_setup_streams_start") << QString()
        << QStringLiteral("The stream has no video the player can show: its video is not sent over RTP.");
    QTest::newRow("video not H.264") << Fault::NotH264 << true << QStringLiteral("Internal data stream error.")
                                     << QStringLiteral("gst_rtspsrc_loop")
                                     << QStringLiteral("streaming stopped, reason not-linked (-1)")
                                     << QStringLiteral("The stream has no video the player can show: its video is "
                                                       "JPEG, and the player shows H.264 and H.265 only.");
}

void tst_ServerFaults::faultIsSurvived()
{
    QFETCH(Fault, fault);
    QFETCH(bool, errorLogged);
    QFETCH(QString, message);
    QFETCH(QString, routine);
    QFETCH(QString, detail);
    QFETCH(QString, noVideo);

    std::optional<ServerProcess> faultyServer;
    std::optional<HostileServer> fakeServer;
    QString url;
    switch (fault) {
    case Fault::NoListener: {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("rtsp://127.0.0.1:%1%2").arg(probe.serverPort()).arg(replayPath);
        break;
    }
    case Fault::NotFound:
        url = goodServer->url() + QStringLiteral("-unknown");
        break;
    case Fault::WrongPassword: {
        QTemporaryFile passwordFile;
        QVERIFY(passwordFile.open());
        passwordFile.write("Open-Sesame-7");
        passwordFile.flush();
        // The server has read the file once it serves.
        faultyServer.emplace(QStringList{QStringLiteral("--user"), QStringLiteral("viewer"),
                                         QStringLiteral("--password-file"), passwordFile.fileName()});
        QVERIFY(faultyServer->isRunning());
        url = faultyServer->url();
        url.insert(url.indexOf(QLatin1String("://")) + 3, QStringLiteral("viewer:Closed-Sesame-8@"));
        break;
    }
    case Fault::LiveKilled:
        faultyServer.emplace(QStringList{QStringLiteral("--live")});
        break;
    case Fault::Killed:
    case Fault::Stopped:
    case Fault::SilentFromStart:
        faultyServer.emplace(QStringList{QStringLiteral("--duration"), QStringLiteral("20")});
        break;
    case Fault::NotH264:
        faultyServer.emplace(QStringList{QStringLiteral("--video-codec"), QStringLiteral("jpeg")});
        break;
    case Fault::GarbageDescribe:
        fakeServer.emplace(describingWith("%%%% this is no RTSP answer %%%%\r\n\r\n"));
        url = fakeServer->url();
        break;
    case Fault::BrokenSdp:
        // A media line without port, transport or format: the description holds no stream.
        fakeServer.emplace(describingWith(sdpAnswer("v=0\r\nthis line is no SDP\r\nm=video\r\na=rtpmap:\r\n")));
        url = fakeServer->url();
        break;
    }
    if (faultyServer && url.isEmpty()) {
        QVERIFY(faultyServer->isRunning());
        url = faultyServer->url();
    }
    // A stopped server ignores the SIGTERM that ends it at cleanup.
    const auto killStopped = qScopeGuard([&] {
        if (faultyServer && (fault == Fault::Stopped || fault == Fault::SilentFromStart))
            ::kill(pid_t(faultyServer->processId()), SIGKILL);
    });
    if (fault == Fault::SilentFromStart)
        ::kill(pid_t(faultyServer->processId()), SIGSTOP); // the kernel still accepts its connections

    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    setPlayerUrl(player, url);
    auto log = std::make_unique<LogCapture>();
    StallMeter stalls;
    stalls.restart();
    QElapsedTimer clock;
    clock.start();

    // Play: the stream is awaited on the pipeline's thread, not the GUI thread.
    const std::shared_ptr<qint64> afterPlay = postProbe(&player);
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(player.currentPipeline());
    const BusRecorder bus(player.currentPipeline()); // before the loop runs: nothing posted so far is missed
    GWeakRef builtPipeline;
    g_weak_ref_init(&builtPipeline, player.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&builtPipeline); });
    const QString source = QString::fromUtf8(GST_ELEMENT_NAME(findElement(player.currentPipeline(), "rtspsrc").get()));
    QTRY_VERIFY_WITH_TIMEOUT(*afterPlay >= 0, timeout);
    QVERIFY2(*afterPlay <= windowHoldBoundMs(), qPrintable(QString::number(*afterPlay)));

    const bool whileStreaming = fault == Fault::Killed || fault == Fault::LiveKilled || fault == Fault::Stopped;
    if (whileStreaming) {
        if (fault == Fault::LiveKilled) {
            // A live stream is never sought: its frames come as they are.
            const BufferCounter frames(findElement(player.currentPipeline(), "glimagesink").get());
            QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 15, timeout);
        } else {
            QVERIFY(waitUntilStarted(player, timeout));
            // Frames from the first seek: the label shows its target before they come.
            QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart + GST_SECOND / 2, timeout);
        }
        ::kill(pid_t(faultyServer->processId()), fault == Fault::Stopped ? SIGSTOP : SIGKILL);
    }
    const qint64 faultAt = clock.elapsed();

    // The outcome: what the description tells, the error logged, or else the end of the stream.
    const QString report = sourceReport(source, message, routine, detail);
    if (!noVideo.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(log->printedLines().contains(noVideo), outcomeTimeout);
    else if (errorLogged)
        QTRY_VERIFY_WITH_TIMEOUT(!log->errorLines().filter(QStringLiteral("Error from ")).isEmpty(), outcomeTimeout);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!log->errorLines().filter(QStringLiteral("End of stream from ")).isEmpty(),
                                 outcomeTimeout);
    const qint64 outcomeAfter = clock.elapsed() - faultAt;
    const std::shared_ptr<qint64> afterOutcome = postProbe(&player);
    QTRY_VERIFY_WITH_TIMEOUT(*afterOutcome >= 0, timeout);
    const qint64 longestStall = stalls.longestMs();
    QVERIFY2(longestStall <= windowHoldBoundMs(), qPrintable(QString::number(longestStall)));

    // The seek after play finds no position on a stream that never started, and says so.
    QStringList errors = log->errorLines();
    errors.removeAll(QStringLiteral("Unable to retrieve current positio, using 0 for seek_start_position."));
    if (!noVideo.isEmpty()) {
        // Told before the source reports anything, the stream is let go.
        QCOMPARE(errors, QStringList());
    } else if (errorLogged) {
        const QRegularExpression expected(QStringLiteral("^Error from ") + report + QLatin1Char('$'));
        for (const QString &line : errors)
            QVERIFY2(expected.match(line).hasMatch(), qPrintable(line));
    } else {
        // The player logs what the source reports: a warning, if any, then the end of the stream.
        QStringList logged{QStringLiteral("End of stream from plop")};
        if (!message.isEmpty())
            logged.prepend(QStringLiteral("Warning from ") + report);
        QCOMPARE(errors.size(), logged.size());
        for (int i = 0; i < errors.size(); ++i)
            QVERIFY2(QRegularExpression(QLatin1Char('^') + logged[i] + QLatin1Char('$')).match(errors[i]).hasMatch(),
                     qPrintable(errors[i]));
        QStringList expected{QStringLiteral("eos")};
        if (!message.isEmpty())
            expected.prepend(QStringLiteral("warning from ") + report);
        const QStringList seen = bus.messages();
        QCOMPARE(seen.size(), expected.size());
        for (int i = 0; i < seen.size(); ++i)
            QVERIFY2(QRegularExpression(QLatin1Char('^') + expected[i] + QLatin1Char('$')).match(seen[i]).hasMatch(),
                     qPrintable(seen[i]));
    }
    // A server gone quiet is waited for, and the log says so.
    if (fault == Fault::Stopped)
        QVERIFY(log->printedLines().contains(QStringLiteral("No new frame for 5 s: waiting for the server.")));
    if (fakeServer)
        QCOMPARE(fakeServer->methods().mid(0, 2), (QStringList{"OPTIONS", "DESCRIBE"}));

    // A failure, or a server gone, has let the stream go as Stop does, and the window is as after
    // Stop. A server gone quiet is waited for: Stop releases the pipeline without holding the GUI
    // thread long.
    qint64 stopBlocked = 0;
    if (fault == Fault::Stopped) {
        const int linesBeforeStop = log->debugLines().size();
        clock.restart();
        QTest::mouseClick(controls.stopButton, Qt::LeftButton);
        stopBlocked = clock.elapsed();
        QCOMPARE(log->debugLines().mid(linesBeforeStop),
                 (QStringList{"[STOP function] called", "[STOP function] detected a running pipeline",
                              "[STOP function] stopped and dropped pipeline"}));
        QVERIFY2(stopBlocked <= windowHoldBoundMs(), qPrintable(QString::number(stopBlocked)));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!player.currentPipeline(), timeout);
        QVERIFY(!controls.stopButton->isEnabled());
        QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    }
    QVERIFY(!player.currentPipeline());
    // Nothing else keeps it alive.
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&builtPipeline))), 5000);
    const QStringList logged = log->errorLines();
    log.reset();
    std::fprintf(stderr,
                 "%s: GUI blocked by play %lld ms, outcome %lld ms after %s, longest stall %lld ms, stop %lld ms\n",
                 QTest::currentDataTag(), *afterPlay, outcomeAfter, whileStreaming ? "the fault" : "play", longestStall,
                 stopBlocked);
    for (const QString &line : logged)
        std::fprintf(stderr, "    stderr: %s\n", qPrintable(line));
    for (const QString &line : bus.messages())
        std::fprintf(stderr, "    bus: %s\n", qPrintable(line));

    // The same window then plays a good stream.
    const QString shownBefore = controls.positionLabel->text();
    setPlayerUrl(player, goodServer->url());
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(controls.positionLabel->text() != shownBefore
                                 && labelPosition(controls.positionLabel) >= archiveStart,
                             timeout);
}

// Stop while the source still waits for a silent server: the stream is still starting.
void tst_ServerFaults::stopWhileServerSilent()
{
    ServerProcess silent({QStringLiteral("--duration"), QStringLiteral("20")});
    QVERIFY(silent.isRunning());
    // Declared after the server, so the kill comes before the server's destructor, whose SIGTERM a
    // stopped process would not act on.
    const auto killStopped = qScopeGuard([&] { ::kill(pid_t(silent.processId()), SIGKILL); });
    ::kill(pid_t(silent.processId()), SIGSTOP);

    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    setPlayerUrl(player, silent.url());
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // Taken before the event loop runs again, so it is the time of the click alone.
    const qint64 playBlocked = clock.elapsed();
    QVERIFY2(playBlocked <= windowHoldBoundMs(), qPrintable(QString::number(playBlocked)));
    GWeakRef builtPipeline;
    g_weak_ref_init(&builtPipeline, player.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&builtPipeline); });
    // The target is where the pipeline is heading, not where it is: with no answer from the server
    // it cannot get there. Waiting for it makes the stop below hit a start that is under way.
    QTRY_COMPARE_WITH_TIMEOUT(targetState(player.currentPipeline()), GST_STATE_PLAYING, timeout);

    clock.restart();
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    const qint64 stopBlocked = clock.elapsed();
    QVERIFY(!player.currentPipeline());
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&builtPipeline))), 5000);
    QVERIFY2(stopBlocked <= windowHoldBoundMs(), qPrintable(QString::number(stopBlocked)));
    const std::shared_ptr<qint64> afterStop = postProbe(&player);
    // Shows that the event loop turns again after stop, not merely that the click returned.
    QTRY_VERIFY_WITH_TIMEOUT(*afterStop >= 0, 1000);
    // Stopped before the source gave up: it reports nothing.
    QCOMPARE(log.errorLines().filter(QStringLiteral("Error from ")), QStringList());
    std::fprintf(stderr, "stop while the server is silent: GUI blocked by play %lld ms, stop %lld ms\n", playBlocked,
                 stopBlocked);

    setPlayerUrl(player, goodServer->url());
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart, timeout);
}

void tst_ServerFaults::unansweredSeek_data()
{
    // Both rows share the stalled seek and the second jump, and part ways only after that.
    QTest::addColumn<bool>("stopWhileUnanswered");
    QTest::newRow("the picture comes back") << false;
    QTest::newRow("stop while unanswered") << true;
}

// A recorder that stops answering PLAY mid-session. Meanwhile the user asks for more; the player
// gives the seek up after its bound and opens the stream again where the user wants it now, or,
// stopped first, sends nothing more.
void tst_ServerFaults::unansweredSeek()
{
    QFETCH(bool, stopWhileUnanswered);
    // Stands between player and good server, so the test can hold back answers and see what is
    // sent on each connection.
    StallingProxy proxy(goodServer->port());
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    player.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&player));
    const PlayerControls controls(player);
    setPlayerUrl(player, QStringLiteral("rtsp://127.0.0.1:%1%2").arg(proxy.port()).arg(replayPath));
    LogCapture log;
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(waitUntilStarted(player, timeout));
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart + GST_SECOND, timeout);
    // One row uses it to see the old pipeline freed, the other to tell the reopened pipeline from
    // the old one.
    GWeakRef stalledPipeline;
    g_weak_ref_init(&stalledPipeline, player.currentPipeline());
    const auto clearWeakRef = qScopeGuard([&] { g_weak_ref_clear(&stalledPipeline); });

    StallMeter stalls;
    stalls.restart();
    // Comes before the jump, so the PLAY of that jump is the first request to stay unanswered.
    proxy.stopAnswering();
    const gint64 jumpedFrom = labelPosition(controls.positionLabel);
    QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
    // Gives the time of the first request that was not passed on, or nothing while all were. It is
    // dereferenced below only after the wait has seen a value.
    const auto unanswered = [&] {
        for (const StallingProxy::Request &request : proxy.requests())
            if (!request.passedOn)
                return std::optional<std::chrono::steady_clock::time_point>(request.at);
        return std::optional<std::chrono::steady_clock::time_point>();
    };
    QTRY_VERIFY_WITH_TIMEOUT(unanswered(), timeout);
    // While the seek waits: another frame mode, and a second jump that builds on the first.
    chooseFrameMode(controls.frameModeBox, QStringLiteral("Predicted"));
    QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
    // The label shows the pending target at its next update.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= jumpedFrom + 20 * GST_SECOND, timeout);
    const gint64 wanted = labelPosition(controls.positionLabel);
    // Two jumps of 10 s make 20; a second jump counted from the picture instead of the pending
    // target would stay near 10. Up to a second more is allowed, as playback moves on between
    // reading the label and the click: from 1.2 s the target may be 21.2 s to just under 22.2 s.
    QVERIFY2(wanted >= jumpedFrom + 20 * GST_SECOND && wanted < jumpedFrom + 21 * GST_SECOND,
             qPrintable(QString::number(wanted - jumpedFrom)));
    // Looks at the first connection only and at times strictly later than the given one, so the
    // unanswered PLAY itself is left out.
    const auto requestsAfter = [&](std::chrono::steady_clock::time_point from) {
        QStringList methods;
        for (const StallingProxy::Request &request : proxy.requests())
            if (request.connection == 0 && request.at > from)
                methods.append(request.method);
        return methods;
    };

    if (stopWhileUnanswered) {
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(controls.stopButton, Qt::LeftButton);
        const qint64 stopBlocked = clock.elapsed();
        QVERIFY2(stopBlocked <= windowHoldBoundMs(), qPrintable(QString::number(stopBlocked)));
        // Once the old pipeline is gone, nothing more can be sent for it.
        QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&stalledPipeline))), timeout);
        // TEARDOWN merely closes the session and is allowed; a PLAY for the waiting jump would
        // fail the check.
        QStringList sent = requestsAfter(*unanswered());
        sent.removeAll(QStringLiteral("TEARDOWN"));
        QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QLatin1Char(' '))));
        // A second connection would mean that the stream was opened again in spite of the stop.
        QCOMPARE(proxy.connections(), 1);
        QVERIFY(log.printedLines().filter(QStringLiteral("did not answer")).isEmpty());
        std::fprintf(stderr, "%s: stop held the window %lld ms; requests after the unanswered PLAY: %s\n",
                     QTest::currentDataTag(), stopBlocked, qPrintable(requestsAfter(*unanswered()).join(' ')));
        return;
    }

    // Only seconds and milliseconds are left open, since the start plus two jumps stays within the
    // first minute.
    const QRegularExpression line(QStringLiteral("^The server did not answer the seek to 2025-12-15 "
                                                 "09:00:\\d\\d\\.\\d{3} UTC within 5 s; opening the stream again\\.$"));
    QTRY_VERIFY_WITH_TIMEOUT(!log.printedLines().filter(line).isEmpty(), timeout);
    // Once the old pipeline is freed the weak reference yields null, which also differs from the
    // new pointer; the first condition rules out the gap with no pipeline at all.
    QTRY_VERIFY_WITH_TIMEOUT(player.currentPipeline()
                                 && player.currentPipeline()
                                     != GstElementPtr(GST_ELEMENT(g_weak_ref_get(&stalledPipeline))).get(),
                             timeout);
    // Attached to the new pipeline, so no frame of the old session counts towards the cadence.
    FrameMeter meter(player.currentPipeline(), findElement(player.currentPipeline(), "glimagesink").get());
    // The label shows the wanted position until frames from there come, and then where they are.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) > wanted, timeout);
    // Taken as soon as the label has passed the wanted position, on the same clock as the proxy's
    // time stamps.
    const qint64 pictureBackAfter
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *unanswered())
              .count();
    // The bound, then one seek on a new session; the sanitizers slow the second severalfold.
    if (frameTimingChecked())
        QVERIFY2(pictureBackAfter <= 5000 + 4000, qPrintable(QString::number(pictureBackAfter)));
    // In the frame mode now set: the generated recording's P-frames, without its B-frames.
    VERIFY_CADENCE(meter, meter.framesSeen(), predictedFramesOnly);
    // The server is shared with earlier plays, so only the last PLAY belongs to the reopened
    // session.
    const QString reopened = goodServer->requests().filter(QStringLiteral("request PLAY ")).last();
    QVERIFY2(reopened.contains(QLatin1String("Frames=predicted")), qPrintable(reopened));
    QVERIFY(player.isPlaying());
    // The original session and a single reopening, with no further attempts.
    QCOMPARE(proxy.connections(), 2);
    // The jumps that waited behind the unanswered seek went with the old session.
    QStringList sent = requestsAfter(*unanswered());
    sent.removeAll(QStringLiteral("TEARDOWN"));
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QLatin1Char(' '))));
    // Covers the whole span from before the server fell silent until the picture was back.
    const qint64 longestStall = stalls.longestMs();
    QVERIFY2(longestStall <= windowHoldBoundMs(), qPrintable(QString::number(longestStall)));
    std::fprintf(stderr, "%s: first new frame %lld ms after the unanswered PLAY; longest hold %lld ms\n",
                 QTest::currentDataTag(), pictureBackAfter, longestStall);
}

// Provides main() with the application object that the windows need. The moc output is included
// below the class because a class with Q_OBJECT in a .cpp file needs its generated code in the
// same unit.
QTEST_MAIN(tst_ServerFaults)
#include "tst_serverfaults.moc"
