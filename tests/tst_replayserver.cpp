/*
 * Runs the replay server as a separate process and checks it from outside, in two ways. Raw
 * sockets send RTSP text and read status lines and headers, through request(), answerTo() and
 * playAnswer(). ReplayClient runs a GStreamer pipeline whose probe logs each depayloaded frame
 * with its time, flags and arrival. The server's own request log, read through ServerProcess,
 * shows what a client really asked for. Most tests start a server with the options they need,
 * while two share one and must leave no session on it. Expected times are nanoseconds since 1900,
 * counted from archiveStart.
 */
#include "testsupport.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/socket.h>

namespace {

// Milliseconds for a single wait, not for a whole test. Waits end as soon as their condition
// holds, so the length costs time only on failure.
constexpr int timeout = 30000;
// Signed, unlike GST_SECOND, so differences between times can go below zero without wrapping.
constexpr gint64 second = GST_SECOND;
// The server's default recording starts at 2025-12-15 09:00:00 UTC.
constexpr gint64 archiveStart = 3974778000 * second;
// GOPs of 10 frames at 30 frames/s, so key frames come three times a second.
const QStringList serverArguments{QStringLiteral("--duration"), QStringLiteral("20"), QStringLiteral("--gop"),
                                  QStringLiteral("10")};
// 333333333 ns, rounded down, so three GOPs come to one nanosecond less than a second. Comparisons
// of times therefore need the slack below.
constexpr gint64 gopLength = 10 * second / 30;
constexpr gint64 frameLength = second / 30;
// Times from the replay header may come out a nanosecond early, from the NTP fractions.
constexpr gint64 slack = GST_MSECOND;

// One buffer as it left the depayloader. A list of these is in order of arrival, which is decoding
// order and not order of pts where there are B-frames.
struct Frame
{
    GstClockTime pts;
    bool key;
    // Set where the stream does not follow on from the buffer before, such as at a GOP in reverse
    // play or after a hole.
    bool discont;
    // In microseconds, from a clock that does not jump, so that two arrivals can be subtracted.
    gint64 arrivalUs; // monotonic
};

// An aggregate that tests fill by position, such as {depayloader, replay}, so the order of the
// fields matters. A new field belongs at the end.
struct ClientOptions
{
    QString depayloader = QStringLiteral("rtph264depay");
    // An ONVIF replay client; a plain RTSP one otherwise.
    bool replay = true;
    // In replay mode the jitterbuffer, slaved to the source's clock times, drops the first
    // frame of every range; taking times from RTP timestamps alone, as the player does, keeps it.
    bool keepFirstFrame = false;
    // Off, frames are logged as they arrive rather than when the sink would show them.
    bool synced = true;
    // With no user name, no credentials go into the pipeline and the password is not looked at.
    QString user = {};
    QString password = {};
};

// An RTSP client as a bare pipeline, recording each frame the depayloader gives out.
class ReplayClient
{
public:
    // Builds the pipeline from text and hangs a probe on the depayloader's output. Nothing
    // connects to the server until play() or refusedAsUnauthorized() sets the pipeline playing.
    explicit ReplayClient(const QString &url, const ClientOptions &options = {})
    {
        QString source = QStringLiteral("rtspsrc name=source protocols=tcp location=%1").arg(url);
        if (options.replay)
            source += QStringLiteral(" onvif-mode=true");
        if (options.keepFirstFrame)
            source += QStringLiteral(" buffer-mode=none");
        // The values go into the launch text without quotes, so they must hold no spaces or other
        // characters with a meaning there.
        if (!options.user.isEmpty())
            source += QStringLiteral(" user-id=%1 user-pw=%2").arg(options.user, options.password);
        const QString description
            = QStringLiteral("%1 %2 ! %3 name=depay ! fakesink sync=%4")
                  .arg(source, options.replay ? QStringLiteral("! rtponvifparse") : QString(), options.depayloader,
                       options.synced ? QStringLiteral("true") : QStringLiteral("false"));
        // gst_parse_launch() returns a floating reference. Sinking it gives the smart pointer one
        // full reference to release.
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(description.toUtf8().constData(), nullptr))));
        bus.reset(gst_element_get_bus(pipeline.get()));
        const GstElementPtr depay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "depay"));
        const GstPadPtr pad(gst_element_get_static_pad(depay.get(), "src"));
        // The probe holds its own share of the log and not a pointer to the client. Members go in
        // reverse order, so the client's share is released before the pipeline, and the log must
        // last as long as the probe can run.
        addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [log = log](GstPadProbeInfo *info) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            // The probe runs on a streaming thread while the test reads the list from its own.
            QMutexLocker lock(&log->mutex);
            // GStreamer marks frames that need others to decode with DELTA_UNIT, so a frame
            // without that flag is a key frame.
            log->frames.push_back({GST_BUFFER_PTS(buffer), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                                   GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), g_get_monotonic_time()});
            return GST_PAD_PROBE_OK;
        });
    }
    // An element must be back in the NULL state before its last reference goes. The change also
    // stops the streaming threads.
    ~ReplayClient() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    // Returns once the first frame is logged, so that a seek sent next meets a pipeline that
    // already streams. False when no frame comes in time.
    bool play()
    {
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        return QTest::qWaitFor([this] { return !frames().empty(); }, timeout);
    }
    // A negative stop leaves the end of the range as it was. In reverse play the range runs from
    // stop down to start, so callers pass 0 and the time to begin at. FLUSH is added to whatever
    // flags are given, to throw out data still queued from before.
    bool seek(double rate, GstSeekFlags flags, gint64 start, gint64 stop, GstClockTime interval = 0)
    {
        GstEvent *event
            = gst_event_new_seek(rate, GST_FORMAT_TIME, GstSeekFlags(flags | GST_SEEK_FLAG_FLUSH), GST_SEEK_TYPE_SET,
                                 start, stop < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stop);
        // The least time between key frames in trick mode, in nanoseconds; 0 asks for all of them.
        gst_event_set_seek_trickmode_interval(event, interval);
        // Takes ownership of the event, so it is not released here. True says the event was
        // handled, not that frames from the new place have come.
        return gst_element_send_event(pipeline.get(), event);
    }
    // A copy made under the lock, so callers can walk it while more frames arrive. Two calls can
    // give lists of different lengths.
    std::vector<Frame> frames()
    {
        QMutexLocker lock(&log->mutex);
        return log->frames;
    }
    void clear()
    {
        QMutexLocker lock(&log->mutex);
        log->frames.clear();
    }
    // Frames that arrived once one at or past the given time had come, dropping what the
    // pipeline held from before a seek.
    std::vector<Frame> framesFrom(gint64 time, bool forward)
    {
        // One copy for both the search and the result, so that the iterators belong to the same
        // list.
        std::vector<Frame> all = frames();
        const auto first = std::find_if(all.begin(), all.end(), [&](const Frame &frame) {
            return forward ? gint64(frame.pts) >= time : gint64(frame.pts) <= time;
        });
        // Only the front is cut. A frame that comes later with a time on the other side of the
        // limit, such as a B-frame, stays in. The result is empty when no frame has reached the
        // time.
        return std::vector<Frame>(first, all.end());
    }
    bool waitForEos()
    {
        return QTest::qWaitFor(
            [this] {
                // Does not block: qWaitFor() calls this again until a message is there. Messages
                // of other types ahead of it are taken off the bus and dropped.
                GstMessage *message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_EOS);
                if (message)
                    gst_message_unref(message);
                return message != nullptr;
            },
            timeout);
    }
    // Starts playing and waits for the source to report that the server refused the credentials.
    bool refusedAsUnauthorized()
    {
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        return QTest::qWaitFor(
            [this] {
                GstMessage *message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
                if (!message)
                    return false;
                GError *error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                // An error of another kind is used up and the wait goes on, so only a refusal of
                // the credentials gives true.
                const bool unauthorized = g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED);
                g_error_free(error);
                gst_message_unref(message);
                return unauthorized;
            },
            timeout);
    }

private:
    // What the streaming thread and the test share. The mutex guards the list.
    struct Log
    {
        QMutex mutex;
        std::vector<Frame> frames;
    };
    GstElementPtr pipeline;
    GstBusPtr bus;
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

// Lines in headers must each end in \r\n, as the empty line that closes the request is added right
// after them. With none, the CSeq line is followed directly by that empty line.
QByteArray request(const QByteArray &method, const QString &url, int cseq, const QByteArray &headers = {})
{
    return method + ' ' + url.toLatin1() + " RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + headers + "\r\n";
}

// One RTSP request on an open connection, and the headers and body of its answer.
QByteArray answerTo(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(timeout))
        answer += socket.readAll();
    // The 4 is the length of the blank line's \r\n\r\n. If no such line came in time, indexOf()
    // gives -1 and bodyStart is 3, so at most three bytes are returned and no expected status
    // matches.
    const int bodyStart = answer.indexOf("\r\n\r\n") + 4;
    const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"))
                                               .match(QString::fromLatin1(answer.left(bodyStart)));
    // An answer without Content-Length has no body, and the loop below then does not wait for one.
    const int bodyLength = length.hasMatch() ? length.captured(1).toInt() : 0;
    while (answer.size() < bodyStart + bodyLength && socket.waitForReadyRead(timeout))
        answer += socket.readAll();
    // After PLAY, interleaved stream data can arrive in the same read as the answer. It is cut off
    // here and is gone from the socket.
    return answer.left(bodyStart + bodyLength);
}

QString statusLine(const QByteArray &answer)
{
    return QString::fromLatin1(answer.left(answer.indexOf("\r\n")));
}

// One RTSP request on an open connection, and the status line of its answer.
QString statusOf(QTcpSocket &socket, const QByteArray &request)
{
    return statusLine(answerTo(socket, request));
}

// One entry per matching line, in the order sent, since a header such as WWW-Authenticate can come
// more than once. The name is compared with its case, and the body is not searched.
QStringList headerValues(const QByteArray &answer, const QString &name)
{
    QStringList values;
    const QString head = QString::fromLatin1(answer.left(answer.indexOf("\r\n\r\n")));
    for (const QString &line : head.split(QStringLiteral("\r\n"))) {
        if (line.startsWith(name + QStringLiteral(": ")))
            values << line.mid(name.size() + 2);
    }
    return values;
}

// Opens a TCP-interleaved session and plays it with the given headers; the headers of the PLAY answer.
QByteArray playAnswer(QTcpSocket &socket, const QString &url, const QByteArray &playHeaders)
{
    // Uses CSeq 1 to 3 on the connection. The results of DESCRIBE and SETUP are not checked here:
    // if SETUP fails there is no session id, and the PLAY answer shows it.
    answerTo(socket, request("DESCRIBE", url, 1));
    const QByteArray setup = answerTo(
        socket,
        request("SETUP", url + QStringLiteral("/stream=0"), 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    // The header can carry parameters after a semicolon, such as a timeout, and PLAY must send
    // back the id alone.
    const QString session = headerValues(setup, QStringLiteral("Session")).value(0).section(QLatin1Char(';'), 0, 0);
    return answerTo(socket, request("PLAY", url, 3, "Session: " + session.toLatin1() + "\r\n" + playHeaders));
}

// Frames with a time before a frame that came earlier, in forward play: the B-frames.
std::vector<bool> bFramesOf(const std::vector<Frame> &frames)
{
    // Compares each time with the highest seen so far. Times of 0, 3, 1, 2 frames give false,
    // false, true, true: frame 3 came early because 1 and 2 need it.
    std::vector<bool> bFrames;
    GstClockTime latest = 0;
    for (const Frame &frame : frames) {
        bFrames.push_back(frame.pts < latest);
        latest = std::max(latest, frame.pts);
    }
    return bFrames;
}

// What a fresh client receives from `from` on, in forward play with the given trick mode,
// up to a GOP past `until`, so that every frame before `until` has come; empty on time-out.
std::vector<Frame> framesPlayed(const QString &url, const ClientOptions &options, GstSeekFlags flags, gint64 from,
                                gint64 until)
{
    // A new client for each run, so the log holds nothing from an earlier run. The stream has to
    // be playing before the seek is sent.
    ReplayClient client(url, options);
    if (!client.play() || !client.seek(1.0, flags, from, -1))
        return {};
    const bool complete = QTest::qWaitFor(
        [&] {
            const std::vector<Frame> frames = client.framesFrom(from - slack, true);
            // One frame at or past until is not enough, as B-frames from before it can still
            // follow. A whole GOP further on, they have come.
            return std::any_of(frames.begin(), frames.end(),
                               [&](const Frame &frame) { return gint64(frame.pts) >= until + gopLength; });
        },
        timeout);
    // Fetched again, so the list can be longer than the one that ended the wait. Callers cut it at
    // until themselves.
    return complete ? client.framesFrom(from - slack, true) : std::vector<Frame>();
}

// The slack applies both ways. The time is made signed first, as an unsigned difference below zero
// would wrap to a huge value.
bool near(GstClockTime time, gint64 expected)
{
    return qAbs(gint64(time) - expected) <= slack;
}

// The server's password for the account tests.
const QByteArray password = "Open-Sesame-7";
const QStringList accountArguments{QStringLiteral("--user"), QStringLiteral("viewer")};

// A short recording with gaps: 2 s recorded, 1 s missing, three times, so pieces lie at
// 0-2 s, 3-5 s and 6-8 s of the wall clock, each of whole GOPs.
const QStringList gapArguments{QStringLiteral("--duration"), QStringLiteral("6"),      QStringLiteral("--gop"),
                               QStringLiteral("10"),         QStringLiteral("--gaps"), QStringLiteral("2,1")};

// Descriptors the process holds open.
int openDescriptors(qint64 processId)
{
    // Reads Linux's /proc, where each open descriptor is an entry. QDir::System is needed for
    // sockets to be listed at all, and those are what the caller counts.
    return QDir(QStringLiteral("/proc/%1/fd").arg(processId))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// A session over TCP, interleaved, from OPTIONS to PLAY; false unless each was answered 200 OK.
bool playOverTcp(QTcpSocket &socket, const ServerProcess &server)
{
    // The socket is left connected and playing, and its owner decides how it ends. CSeq starts at
    // 1 again for the requests in playAnswer().
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    if (!socket.waitForConnected(timeout) || statusOf(socket, request("OPTIONS", server.url(), 1)) != "RTSP/1.0 200 OK")
        return false;
    const QByteArray answer = playAnswer(socket, server.url(), QByteArray());
    return statusLine(answer) == QStringLiteral("RTSP/1.0 200 OK");
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase() first and
// cleanupTestCase() last. A slot ending in _data supplies the rows for the slot of the same name.
class tst_ReplayServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void intraFrames_data();
    void intraFrames();
    void reverseSendsWholeGopsBackwards_data();
    void reverseSendsWholeGopsBackwards();
    void predictedDropsExactlyBFrames_data();
    void predictedDropsExactlyBFrames();
    void rangeInsideAGopSendsItsTargetAtOnce();
    void endsWithEos();
    void badRequests_data();
    void badRequests();
    void survivesVanishingClients();
    void describeWithAccount_data();
    void describeWithAccount();
    void playsWithAccount_data();
    void playsWithAccount();
    void liveStream_data();
    void liveStream();
    void gapsInRanges_data();
    void gapsInRanges();
    void framesJumpOverHoles();
    void camerasOnOneWallClock();
    void rangeStartsInHole_data();
    void rangeStartsInHole();
    void sessionsClosedAtOnce();
    void requestLogShowsControlBytes_data();
    void requestLogShowsControlBytes();
    void playRates_data();
    void playRates();
    void cleanupTestCase();

private:
    // One server for the rows that each open a session of their own and leave none behind.
    ServerProcess &sharedServer();
    std::unique_ptr<ServerProcess> shared;
};

// Starts the server on first use, so a run of other tests alone does not start it. The callers
// check isRunning() themselves.
ServerProcess &tst_ReplayServer::sharedServer()
{
    if (!shared)
        shared = std::make_unique<ServerProcess>(serverArguments);
    return *shared;
}

void tst_ReplayServer::cleanupTestCase()
{
    // Ends the shared server after the last test. Does nothing if no test asked for it.
    shared.reset();
}

void tst_ReplayServer::initTestCase()
{
    gst_init(nullptr, nullptr);
    // Servers started with --user take it from here.
    qputenv("REPLAY_SERVER_PASSWORD", password);
}

void tst_ReplayServer::intraFrames_data()
{
    QTest::addColumn<guint64>("interval");
    QTest::addColumn<QString>("framesHeader");
    QTest::addColumn<gint64>("minimumGap");
    QTest::addColumn<QString>("codec");

    // The blank after "intra" is part of the match: without it, "Frames=intra/1000" in the log
    // would fit this row too.
    QTest::newRow("every key frame") << guint64(0) << "Frames=intra " << gopLength << "h264";
    // The header gives the interval in milliseconds. With a key frame every 333 ms, the server can
    // meet it by sending every third one.
    QTest::newRow("one a second") << guint64(GST_SECOND) << "Frames=intra/1000 " << second << "h264";
    QTest::newRow("H.265 every key frame") << guint64(0) << "Frames=intra " << gopLength << "h265";
}

void tst_ReplayServer::intraFrames()
{
    QFETCH(guint64, interval);
    QFETCH(QString, framesHeader);
    QFETCH(gint64, minimumGap);
    QFETCH(QString, codec);

    ServerProcess server(serverArguments + QStringList{QStringLiteral("--video-codec"), codec});
    QVERIFY(server.isRunning());
    // The codec names fit GStreamer's element names: "h265" gives rtph265depay.
    ReplayClient client(server.url(), {QStringLiteral("rtp%1depay").arg(codec)});
    QVERIFY(client.play());
    const gint64 from = archiveStart + 2 * second;
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, from, -1, interval));
    // The log shows that the request itself asked for key frames. Without this check, a client
    // that dropped the other frames on its own would look the same.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(framesHeader).isEmpty(), timeout);

    // Five frames give four gaps to measure.
    QTRY_VERIFY_WITH_TIMEOUT(client.framesFrom(from, true).size() >= 5, timeout);
    const std::vector<Frame> frames = client.framesFrom(from, true);
    for (size_t i = 0; i < frames.size(); ++i) {
        QVERIFY(frames[i].key);
        if (i > 0) {
            const gint64 gap = gint64(frames[i].pts) - gint64(frames[i - 1].pts);
            // A millisecond's slack for the RTP clock's rounding.
            QVERIFY2(gap >= minimumGap - GST_MSECOND, qPrintable(QString::number(gap)));
        }
    }
}

void tst_ReplayServer::reverseSendsWholeGopsBackwards_data()
{
    QTest::addColumn<QString>("codec");
    QTest::newRow("H.264") << "h264";
    QTest::newRow("H.265") << "h265";
}

// In reverse the server sends each GOP in decoding order, the GOPs from the latest back, and
// marks the first packet of each as a discontinuity.
void tst_ReplayServer::reverseSendsWholeGopsBackwards()
{
    QFETCH(QString, codec);
    ServerProcess server(serverArguments + QStringList{QStringLiteral("--video-codec"), codec});
    QVERIFY(server.isRunning());
    ReplayClient client(server.url(), {QStringLiteral("rtp%1depay").arg(codec)});
    QVERIFY(client.play());
    // Thirty GOPs into the recording, so there is plenty to play backwards before its start is
    // reached.
    const gint64 from = archiveStart + 10 * second;
    QVERIFY(client.seek(-1.0, GST_SEEK_FLAG_NONE, 0, from));
    // The blanks around the field keep a value that merely begins with -1 from matching.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(QStringLiteral(" Scale=-1 ")).isEmpty(), timeout);

    // Forty frames are four GOPs of ten, enough for the three starts asked for below even if the
    // first GOP is not whole.
    QTRY_VERIFY_WITH_TIMEOUT(client.framesFrom(from, false).size() >= 40, timeout);
    std::vector<GstClockTime> gopStarts;
    for (const Frame &frame : client.framesFrom(from, false)) {
        if (frame.discont) {
            // A GOP sent from its key frame starts with the discontinuity, so a mark on another
            // frame would mean that the GOP was cut or out of order.
            QVERIFY(frame.key);
            gopStarts.push_back(frame.pts);
        }
    }
    QVERIFY(gopStarts.size() >= 3);
    for (size_t i = 1; i < gopStarts.size(); ++i) {
        // Earlier arrival minus later one: going backwards, the step is positive and one GOP long.
        const gint64 step = gint64(gopStarts[i - 1]) - gint64(gopStarts[i]);
        QVERIFY2(qAbs(step - gopLength) <= GST_MSECOND, qPrintable(QString::number(step)));
    }
}

void tst_ReplayServer::predictedDropsExactlyBFrames_data()
{
    QTest::addColumn<QString>("codec");
    QTest::newRow("H.264") << "h264";
    QTest::newRow("H.265") << "h265";
}

// All frames of two GOPs, then the same GOPs with "Frames: predicted": the second run has every
// frame of the first but the B-frames, which the first must have.
void tst_ReplayServer::predictedDropsExactlyBFrames()
{
    QFETCH(QString, codec);
    ServerProcess server(serverArguments + QStringList{QStringLiteral("--video-codec"), codec});
    QVERIFY(server.isRunning());
    ClientOptions options{QStringLiteral("rtp%1depay").arg(codec)};
    // The first frame is compared with the time asked for, so it must not be lost in the
    // jitterbuffer.
    options.keepFirstFrame = true;
    // A key frame: 2 s are six GOPs.
    const gint64 from = archiveStart + 2 * second;
    const gint64 until = from + 2 * gopLength;

    const std::vector<Frame> all = framesPlayed(server.url(), options, GST_SEEK_FLAG_NONE, from, until);
    QVERIFY(!all.empty());
    // Times come from the replay header: the first frame is the key frame at the wall-clock time asked for.
    QVERIFY2(all.front().key && near(all.front().pts, from), qPrintable(QString::number(all.front().pts)));
    // Worked out over the whole list, before the cut at until, so that its indexes match those of
    // all.
    const std::vector<bool> bFrames = bFramesOf(all);
    std::vector<GstClockTime> expected;
    std::vector<GstClockTime> keyFrames;
    int bFrameCount = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // The next GOP's key frame lies at until but can come out a nanosecond early. The slack
        // keeps it out, or three key frames would be counted in place of two.
        if (gint64(all[i].pts) >= until - slack)
            continue;
        bFrameCount += bFrames[i] ? 1 : 0;
        if (!bFrames[i])
            expected.push_back(all[i].pts);
        if (all[i].key)
            keyFrames.push_back(all[i].pts);
    }
    // Without a B-frame in the first run, the second would pass with nothing dropped.
    QVERIFY(bFrameCount > 0);
    QCOMPARE(keyFrames.size(), size_t(2));
    QVERIFY2(near(keyFrames[1] - keyFrames[0], gopLength), qPrintable(QString::number(keyFrames[1])));

    const std::vector<Frame> predicted
        = framesPlayed(server.url(), options, GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED, from, until);
    QVERIFY(!predicted.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(QStringLiteral(" Frames=predicted ")).isEmpty(), timeout);
    std::vector<GstClockTime> received;
    for (const Frame &frame : predicted) {
        if (gint64(frame.pts) < until - slack)
            received.push_back(frame.pts);
    }
    // No time runs backwards, so no B-frame is left. The comparison after it shows that nothing
    // else was lost.
    QVERIFY(std::is_sorted(received.begin(), received.end()));
    QCOMPARE(received, expected);
}

// A range that starts 1.5 s into a GOP of 2 s: the frames from the key frame up to the target go
// at once, as the client decodes them but shows none, and the frames from the target on at the
// rate asked for. Paced from the key frame, the target's frame came 1.5 s after the range began.
void tst_ReplayServer::rangeInsideAGopSendsItsTargetAtOnce()
{
    // Sixty frames at 30 a second make the GOP of 2 s, so key frames lie at whole even seconds.
    ServerProcess server(
        {QStringLiteral("--duration"), QStringLiteral("20"), QStringLiteral("--gop"), QStringLiteral("60")});
    QVERIFY(server.isRunning());
    ClientOptions options;
    options.keepFirstFrame = true;
    // Arrival times are what is measured, and a sink that waits for the clock would hold frames
    // back and hide how fast the server sent them.
    options.synced = false;
    ReplayClient client(server.url(), options);
    QVERIFY(client.play());
    const gint64 keyFrame = archiveStart + 4 * second;
    // 5.5 s into the recording, with the key frame at 4 s.
    const gint64 target = keyFrame + 3 * second / 2;
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_NONE, target, -1));
    QTRY_VERIFY_WITH_TIMEOUT(!client.framesFrom(target + second, true).empty(), timeout);

    // Cuts away what the client got from the start of the recording before the seek.
    const std::vector<Frame> frames = client.framesFrom(keyFrame - slack, true);
    QVERIFY(frames.front().key);
    // The first to arrive, not the one with the lowest time. It relies on such a frame being
    // there, which the wait above has made sure of for both times asked for.
    const auto arrivalOfFirstAt = [&](gint64 time) {
        return std::find_if(frames.begin(), frames.end(),
                            [&](const Frame &frame) { return gint64(frame.pts) >= time - slack; })
            ->arrivalUs;
    };
    const gint64 runUpMs = (arrivalOfFirstAt(target) - frames.front().arrivalUs) / 1000;
    const gint64 secondOnMs = (arrivalOfFirstAt(target + second) - arrivalOfFirstAt(target)) / 1000;
    // Sent at normal speed the run-up would take 1500 ms, so 500 tells the two apart with room for
    // a slow machine.
    QVERIFY2(runUpMs < 500,
             qPrintable(QStringLiteral("the target's frame came %1 ms after the key frame").arg(runUpMs)));
    // The other side of the test: from the target on, a second of video must take about a second
    // and not come in a burst as well.
    QVERIFY2(secondOnMs > 700, qPrintable(QStringLiteral("a second of the range came in %1 ms").arg(secondOnMs)));
    // Every frame of the run-up came: the client needs them all to decode the target's.
    const auto runUp = std::count_if(frames.begin(), frames.end(),
                                     [&](const Frame &frame) { return gint64(frame.pts) < target - slack; });
    // 1.5 s at 30 frames a second.
    QCOMPARE(runUp, 45);
}

void tst_ReplayServer::endsWithEos()
{
    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    ReplayClient client(server.url());
    QVERIFY(client.play());
    // Two seconds before the end of the 20 s recording, so the end comes well within the wait.
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_NONE, archiveStart + 18 * second, -1));
    QVERIFY(client.waitForEos());
}

void tst_ReplayServer::badRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("status");

    // The null path marks this row: the test then sends the word alone, with no URL, version or
    // CSeq.
    QTest::newRow("not RTSP") << QByteArray("HELLO") << QString() << QByteArray() << "RTSP/1.0 400 Bad Request";
    QTest::newRow("unknown path") << QByteArray("DESCRIBE") << "/nothing/here" << QByteArray()
                                  << "RTSP/1.0 404 Not Found";
    QTest::newRow("play without a session")
        << QByteArray("PLAY") << "/replay/RI1_CAM-1-VIDEO-1" << QByteArray() << "RTSP/1.0 454 Session Not Found";
    // The headers are well formed, so the session id alone decides the answer.
    QTest::newRow("unknown session") << QByteArray("PLAY") << "/replay/RI1_CAM-1-VIDEO-1"
                                     << QByteArray("Session: nobody\r\nRange: clock=20251215T090000Z-\r\n")
                                     << "RTSP/1.0 454 Session Not Found";
    QTest::newRow("unsupported transport")
        << QByteArray("SETUP") << "/replay/RI1_CAM-1-VIDEO-1/stream=0" << QByteArray("Transport: RTP/XYZ;bogus\r\n")
        << "RTSP/1.0 461 Unsupported transport";
}

void tst_ReplayServer::badRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, headers);
    QFETCH(QString, status);

    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    const QString base = QStringLiteral("rtsp://127.0.0.1:%1").arg(server.port());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    // isNull() and not isEmpty(), so a row could still ask for the bare server address with an
    // empty path.
    const QByteArray text = path.isNull() ? method + "\r\n\r\n" : request(method, base + path, 1, headers);
    QCOMPARE(statusOf(socket, text), status);

    // Whatever the first connection was told, a new one must still get a normal answer.
    QTcpSocket next;
    next.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(next.waitForConnected(timeout));
    QCOMPARE(statusOf(next, request("DESCRIBE", server.url(), 1)), QStringLiteral("RTSP/1.0 200 OK"));
}

// Clients that drop the connection mid-stream, without TEARDOWN, leave the server serving.
void tst_ReplayServer::survivesVanishingClients()
{
    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    for (int client = 0; client < 3; ++client) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(timeout));
        QCOMPARE(statusOf(socket, request("DESCRIBE", server.url(), 1)), QStringLiteral("RTSP/1.0 200 OK"));
        // The session is set up by hand here, as the test goes on to read the stream data from the
        // same socket.
        socket.write(request("SETUP", server.url() + QStringLiteral("/stream=0"), 2,
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(timeout))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("RTSP/1.0 200 OK"), answer.constData());
        // The 9 is the length of "Session: ". The id runs from there to the semicolon before the
        // parameters.
        const int at = answer.indexOf("Session: ") + 9;
        const QByteArray session = answer.mid(at, answer.indexOf(QByteArray(";"), at) - at).trimmed();
        socket.write(request("PLAY", server.url(), 3, "Session: " + session + "\r\n"));
        // Stream data arrives interleaved on the connection; then the client is gone.
        qint64 received = 0;
        // Waits for far more than an answer's length, so the server is surely in the middle of
        // streaming when the socket closes.
        while (received < 100000 && socket.waitForReadyRead(timeout))
            received += socket.readAll().size();
        QVERIFY(received >= 100000);
        // Closes at once, without a TEARDOWN and without waiting for data still on its way.
        socket.abort();
    }

    QTcpSocket next;
    next.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(next.waitForConnected(timeout));
    // First a plain request, then a full client that has to receive a frame: answering is not yet
    // the same as streaming.
    QCOMPARE(statusOf(next, request("OPTIONS", server.url(), 1)), QStringLiteral("RTSP/1.0 200 OK"));
    ReplayClient client(server.url());
    QVERIFY(client.play());
}

void tst_ReplayServer::describeWithAccount_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("challenges");

    // Basic credentials are the user name, a colon and the password, encoded in base64.
    const QByteArray right = "Basic " + QByteArray("viewer:" + password).toBase64();
    const QByteArray wrong = "Basic " + QByteArray("viewer:not-" + password).toBase64();
    const QStringList digestOnly{QStringLiteral("--auth-method"), QStringLiteral("digest")};
    const QStringList basicOnly{QStringLiteral("--auth-method"), QStringLiteral("basic")};
    const QString unauthorized = QStringLiteral("RTSP/1.0 401 Unauthorized");
    // The order of the schemes counts, as the test compares the lists as they stand.
    QTest::newRow("anonymous, both offered")
        << QStringList() << QByteArray() << unauthorized << QStringList{"Basic", "Digest"};
    QTest::newRow("anonymous, digest only") << digestOnly << QByteArray() << unauthorized << QStringList{"Digest"};
    QTest::newRow("anonymous, basic only") << basicOnly << QByteArray() << unauthorized << QStringList{"Basic"};
    QTest::newRow("wrong password") << QStringList() << wrong << unauthorized << QStringList{"Basic", "Digest"};
    QTest::newRow("right password") << QStringList() << right << "RTSP/1.0 200 OK" << QStringList();
    // The password is right but comes by a scheme the server does not offer, so it is refused and
    // only Digest is named.
    QTest::newRow("basic to a digest-only server") << digestOnly << right << unauthorized << QStringList{"Digest"};
}

void tst_ReplayServer::describeWithAccount()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, credentials);
    QFETCH(QString, status);
    QFETCH(QStringList, challenges);

    ServerProcess server(serverArguments + accountArguments + arguments);
    QVERIFY(server.isRunning());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    // Without credentials the whole header is left out, not sent empty.
    const QByteArray headers = credentials.isEmpty() ? QByteArray() : "Authorization: " + credentials + "\r\n";
    const QByteArray answer = answerTo(socket, request("DESCRIBE", server.url(), 1, headers));
    QCOMPARE(statusLine(answer), status);
    QStringList schemes;
    // Keeps the scheme, the word before the first blank, and leaves the realm and other
    // parameters.
    for (const QString &challenge : headerValues(answer, QStringLiteral("WWW-Authenticate")))
        schemes << challenge.section(QLatin1Char(' '), 0, 0);
    QCOMPARE(schemes, challenges);
    // The log reaches the test some time after the answer. Without the wait, the check that
    // follows could pass on a log that is still empty.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(QStringLiteral("request DESCRIBE ")).isEmpty(), timeout);
    QVERIFY(!server.requests().join(QLatin1Char('\n')).contains(QString::fromLatin1(password)));
}

void tst_ReplayServer::playsWithAccount_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("depayloader");
    QTest::addColumn<bool>("replay");
    QTest::addColumn<QByteArray>("clientPassword");

    QTest::newRow("digest only") << QStringList{"--auth-method", "digest"} << "rtph264depay" << true << password;
    QTest::newRow("basic only, H.265") << QStringList{"--auth-method", "basic", "--video-codec", "h265"}
                                       << "rtph265depay" << true << password;
    // A live mount refuses requests for ONVIF replay, so the client has to be a plain one.
    QTest::newRow("live") << QStringList{"--live"} << "rtph264depay" << false << password;
    QTest::newRow("wrong password") << QStringList() << "rtph264depay" << true << "not-" + password;
}

void tst_ReplayServer::playsWithAccount()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, depayloader);
    QFETCH(bool, replay);
    QFETCH(QByteArray, clientPassword);

    ServerProcess server(serverArguments + accountArguments + arguments);
    QVERIFY(server.isRunning());
    ClientOptions options{depayloader, replay};
    options.user = QStringLiteral("viewer");
    options.password = QString::fromLatin1(clientPassword);
    ReplayClient client(server.url(), options);
    // The password given decides what is expected: the server's own plays, any other must end in
    // an error about authorization.
    if (clientPassword == password)
        QVERIFY(client.play());
    else
        QVERIFY(client.refusedAsUnauthorized());
    QVERIFY(!server.requests().join(QLatin1Char('\n')).contains(QString::fromLatin1(password)));
}

void tst_ReplayServer::liveStream_data()
{
    QTest::addColumn<QString>("codec");
    QTest::newRow("H.264") << "h264";
    QTest::newRow("H.265") << "h265";
}

// A plain live mount: no wall-clock range to seek in, no ONVIF replay, and a plain client plays it.
void tst_ReplayServer::liveStream()
{
    QFETCH(QString, codec);
    ServerProcess server({QStringLiteral("--live"), QStringLiteral("--video-codec"), codec});
    QVERIFY(server.isRunning());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    const QByteArray description = answerTo(socket, request("DESCRIBE", server.url(), 1));
    QVERIFY2(description.startsWith("RTSP/1.0 200 OK"), description.constData());
    // Live has no start and no end, so its range is open from now on. The line breaks in the match
    // make sure that it is the whole line.
    QVERIFY2(description.contains("\r\na=range:npt=now-\r\n"), description.constData());
    QVERIFY2(!description.contains("clock"), description.constData());
    // Asking for replay must fail openly here, so that a client can tell a live mount from a
    // recording.
    QCOMPARE(statusOf(socket, request("DESCRIBE", server.url(), 2, "Require: onvif-replay\r\n")),
             QStringLiteral("RTSP/1.0 551 Option not supported"));

    ClientOptions options{QStringLiteral("rtp%1depay").arg(codec)};
    options.replay = false;
    ReplayClient client(server.url(), options);
    QVERIFY(client.play());
    QTRY_VERIFY_WITH_TIMEOUT(client.frames().size() >= 10, timeout);
    const std::vector<Frame> frames = client.frames();
    // A client that joins a live stream can only decode from a key frame on.
    QVERIFY(frames.front().key);
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(QStringLiteral("request PLAY ")).isEmpty(), timeout);
}

void tst_ReplayServer::gapsInRanges_data()
{
    QTest::addColumn<QByteArray>("playHeaders");
    QTest::addColumn<QString>("range");

    // The pieces lie at 0-2, 3-5 and 6-8 s. 4 s is inside the second, so the start stays, and the
    // open end becomes the end of the recording.
    QTest::newRow("from a piece") << QByteArray("Range: clock=20251215T090004Z-\r\n")
                                  << "clock=20251215T090004Z-20251215T090008Z";
    // 2.5 s falls in the hole from 2 to 3 s, and forward play moves on to the next recorded time,
    // 3 s.
    QTest::newRow("forward from a hole") << QByteArray("Range: clock=20251215T090002.5Z-\r\n")
                                         << "clock=20251215T090003Z-20251215T090008Z";
    // 5.5 s falls in the hole from 5 to 6 s. Reverse play moves back to 5 s, and the answer gives
    // the later time first, as play runs down to the start.
    QTest::newRow("reverse from a hole") << QByteArray("Range: clock=20251215T090005.5Z-\r\nScale: -1\r\n")
                                         << "clock=20251215T090005Z-20251215T090000Z";
}

// The description spans the recording with its holes; a range asked for lands on recorded
// frames, and the answer gives it on the wall clock.
void tst_ReplayServer::gapsInRanges()
{
    QFETCH(QByteArray, playHeaders);
    QFETCH(QString, range);

    ServerProcess server(gapArguments);
    QVERIFY(server.isRunning());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    const QByteArray description = answerTo(socket, request("DESCRIBE", server.url(), 1));
    // 6 s of recording and the two holes between its pieces make 8 s. The gap after the last piece
    // does not count.
    QVERIFY2(description.contains("\r\na=range:npt=3974778000-3974778008\r\n"), description.constData());

    QTcpSocket session;
    session.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(session.waitForConnected(timeout));
    QCOMPARE(headerValues(playAnswer(session, server.url(), playHeaders), QStringLiteral("Range")), QStringList{range});
}

// Each camera at a mount of its own, on the same wall clock, with gaps of its own; no more.
void tst_ReplayServer::camerasOnOneWallClock()
{
    // The gaps are given for camera 2 only, so cameras 1 and 3 last 6 s and camera 2 lasts 8 s.
    ServerProcess server(QStringList{QStringLiteral("--cameras"), QStringLiteral("3"), QStringLiteral("--duration"),
                                     QStringLiteral("6"), QStringLiteral("--gop"), QStringLiteral("10"),
                                     QStringLiteral("--gaps"), QStringLiteral("2:2,1")});
    QVERIFY(server.isRunning());
    // cameraUrl() makes the other addresses by replacing the camera number in this one, so the
    // name has to be as expected.
    QVERIFY(server.url().endsWith(QLatin1String("/replay/RI1_CAM-1-VIDEO-1")));
    const auto cameraUrl = [&](int camera) {
        return QString(server.url()).replace(QStringLiteral("CAM-1-"), QStringLiteral("CAM-%1-").arg(camera));
    };
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    const QByteArray ranges[] = {"a=range:npt=3974778000-3974778006", "a=range:npt=3974778000-3974778008",
                                 "a=range:npt=3974778000-3974778006"};
    for (int camera = 1; camera <= 3; ++camera) {
        const QByteArray description = answerTo(socket, request("DESCRIBE", cameraUrl(camera), camera));
        QVERIFY2(description.contains("\r\n" + ranges[camera - 1] + "\r\n"), description.constData());
    }
    // One past the number of cameras asked for, where no mount may exist.
    QCOMPARE(statusLine(answerTo(socket, request("DESCRIBE", cameraUrl(4), 4))),
             QStringLiteral("RTSP/1.0 404 Not Found"));

    ReplayClient client(cameraUrl(3));
    QVERIFY(client.play());
    QTRY_VERIFY_WITH_TIMEOUT(client.frames().size() >= 10, timeout);
}

// Frames across the first hole: their times jump by the hole, and the first past it is a discontinuity.
void tst_ReplayServer::framesJumpOverHoles()
{
    ServerProcess server(gapArguments);
    QVERIFY(server.isRunning());
    ReplayClient client(server.url());
    QVERIFY(client.play());
    // Starts in the first piece, one second before the hole from 2 to 3 s.
    const gint64 from = archiveStart + second;
    const gint64 holeEnd = archiveStart + 3 * second;
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_NONE, from, -1));
    // Frames come in decoding order; all those half a second before the latest have come.
    const gint64 checkedUntil = holeEnd + second / 2;
    // Waits for a frame a full second past the hole and compares only the first half of it, where
    // no frame can still be on its way.
    QTRY_VERIFY_WITH_TIMEOUT(!client.framesFrom(checkedUntil + second / 2, true).empty(), timeout);

    const std::vector<Frame> frames = client.framesFrom(from, true);
    const auto firstAfterHole = std::find_if(frames.begin(), frames.end(),
                                             [&](const Frame &frame) { return gint64(frame.pts) >= holeEnd - slack; });
    QVERIFY(firstAfterHole != frames.end());
    QVERIFY(firstAfterHole->discont);
    std::vector<GstClockTime> times;
    for (const Frame &frame : frames) {
        if (gint64(frame.pts) < checkedUntil)
            times.push_back(frame.pts);
    }
    // Steps between neighbours only make sense in order of time, and the frames came in decoding
    // order.
    std::sort(times.begin(), times.end());
    int jumps = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const gint64 step = gint64(times[i] - times[i - 1]);
        if (near(times[i], holeEnd)) {
            // The last frame before the hole starts one frame short of 2 s and the next is at 3 s,
            // so the step is 1 s plus a frame: 1033333333 ns.
            QVERIFY2(near(step, second + frameLength), qPrintable(QString::number(step)));
            ++jumps;
        } else {
            QVERIFY2(near(step, frameLength), qPrintable(QString::number(times[i])));
        }
    }
    // Shows that the loop did meet the hole; the step checks alone would also pass on a list that
    // stopped before it.
    QCOMPARE(jumps, 1);
}

void tst_ReplayServer::rangeStartsInHole_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<gint64>("nearest");

    // The hole from 5 s to 6 s, asked for at 5.5 s.
    QTest::newRow("forward: first frame after it") << 1.0 << archiveStart + 6 * second;
    // A frame's time is its start, so the last one in a piece that ends at 5 s lies 33 ms before
    // that.
    QTest::newRow("reverse: last frame before it") << -1.0 << archiveStart + 5 * second - frameLength;
}

void tst_ReplayServer::rangeStartsInHole()
{
    QFETCH(double, rate);
    QFETCH(gint64, nearest);

    ServerProcess server(gapArguments);
    QVERIFY(server.isRunning());
    ClientOptions options;
    options.keepFirstFrame = true;
    ReplayClient client(server.url(), options);
    QVERIFY(client.play());
    const gint64 from = archiveStart + 5 * second + second / 2;
    const bool forward = rate > 0;
    QVERIFY(forward ? client.seek(rate, GST_SEEK_FLAG_NONE, from, -1) : client.seek(rate, GST_SEEK_FLAG_NONE, 0, from));
    // Reverse play comes from the second piece; what came before the seek is from the first.
    const auto requested = [&] {
        // Frames the client got before its seek start at 0 s and must not count. Forward, the
        // limit is the time asked for; in reverse, the second piece's start at 3 s keeps them out.
        std::vector<GstClockTime> times;
        for (const Frame &frame : client.frames()) {
            const gint64 time = gint64(frame.pts);
            if (forward ? time >= from : time <= from && time >= archiveStart + 3 * second)
                times.push_back(frame.pts);
        }
        return times;
    };
    QTRY_VERIFY_WITH_TIMEOUT(requested().size() >= 10, timeout);
    const std::vector<GstClockTime> times = requested();
    // Looked for by time and not by arrival: in reverse a GOP still comes key frame first, so the
    // latest frame is not the first to arrive.
    const GstClockTime closest
        = forward ? *std::min_element(times.begin(), times.end()) : *std::max_element(times.begin(), times.end());
    QVERIFY2(near(closest, nearest), qPrintable(QString::number(gint64(closest) - nearest)));
}

// A hundred sessions playing over TCP whose clients all reset their connections at once: the
// server lets each go, and serves the next.
void tst_ReplayServer::sessionsClosedAtOnce()
{
    constexpr int sessions = 100;
    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    // Taken before the first session, as the number to return to once all are gone.
    const int idle = openDescriptors(server.processId());
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int client = 0; client < sessions; ++client) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QVERIFY2(playOverTcp(*clients.back(), server), qPrintable(QString::number(client)));
    }
    // Every session streams, and goes on while the others start.
    for (const auto &client : clients)
        client->readAll();
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                         [](const auto &client) { return client->bytesAvailable() > 10000; }),
                             timeout);

    // Closed with a reset, with the server's packets unread: its sends to them fail.
    for (const auto &client : clients) {
        // Lingering on, with zero seconds: closing such a socket sends a reset and drops unsent
        // data, where a normal close would end the connection in order.
        const linger reset{1, 0};
        QVERIFY(::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
    }
    // A loop of its own, so that the resets go out together and not with other work between them.
    for (const auto &client : clients)
        client->abort();
    // Once the server holds no more descriptors than before the sessions, it has let them all go.
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(server.processId()) <= idle, timeout);

    QTcpSocket next;
    QVERIFY(playOverTcp(next, server));
    QTRY_VERIFY_WITH_TIMEOUT(next.bytesAvailable() > 10000, timeout);
    // Signal 0 is not delivered and only tests for the process, so a result of 0 means that the
    // same server is still there.
    QCOMPARE(::kill(pid_t(server.processId()), 0), 0);
}

void tst_ReplayServer::requestLogShowsControlBytes_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("headers");
    // The line logged, URL standing for the stream's.
    QTest::addColumn<QString>("logged");

    // The line has a fixed set of fields in a fixed order, and a header that was not sent shows as
    // a dash, as the rows below expect.
    QTest::newRow("plain values") << QByteArray()
                                  << QByteArray("Range: clock=20251215T090000Z-\r\nScale: -2\r\nSpeed: 4\r\n"
                                                "Frames: intra/1000\r\nRate-Control: no\r\n")
                                  << "request OPTIONS URL Range=clock=20251215T090000Z- Scale=-2 Speed=4 "
                                     "Frames=intra/1000 Rate-Control=no";
    QTest::newRow("terminal commands") << QByteArray() << QByteArray("Range: \x1b[2J\x1b]0;pwned\x07\r\n")
                                       << "request OPTIONS URL Range=\\x1b[2J\\x1b]0;pwned\\x07 Scale=- Speed=- "
                                          "Frames=- Rate-Control=-";
    // The blank in the value is written as \x20, so what follows it cannot pass for the log's own
    // Scale field.
    QTest::newRow("a field inside a value") << QByteArray() << QByteArray("Frames: intra Scale=5\r\n")
                                            << "request OPTIONS URL Range=- Scale=- Speed=- Frames=intra\\x20Scale=5 "
                                               "Rate-Control=-";
    // A backslash is doubled, so the client's spelled-out \x1b stays distinct from an escape byte,
    // which is logged with a single one.
    QTest::newRow("backslash, delete and 8-bit bytes")
        << QByteArray() << QByteArray("Speed: \\x1b\x7f\xe9\r\n")
        << "request OPTIONS URL Range=- Scale=- Speed=\\\\x1b\\x7f\\xe9 Frames=- Rate-Control=-";
    QTest::newRow("terminal commands in the URL")
        << QByteArray("/\x1b]0;pwned\x07") << QByteArray()
        << "request OPTIONS URL/\\x1b]0;pwned\\x07 Range=- Scale=- Speed=- Frames=- Rate-Control=-";
}

// A client's bytes reach the request log as printable text, each request on one line.
void tst_ReplayServer::requestLogShowsControlBytes()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, headers);
    QFETCH(QString, logged);

    ServerProcess &server = sharedServer();
    QVERIFY(server.isRunning());
    // The server is shared, so earlier rows have left lines in the log and only the growth can be
    // checked.
    const int before = server.requests().size();
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(timeout));
    // Put together by hand, as the path is raw bytes and must reach the server unchanged.
    QCOMPARE(
        statusOf(socket, "OPTIONS " + server.url().toLatin1() + path + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n"),
        QStringLiteral("RTSP/1.0 200 OK"));
    // Exactly one more: if a value could break the line, the count would be higher.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), before + 1, timeout);
    QCOMPARE(server.requests().last(), logged.replace(QStringLiteral("URL"), server.url()));
}

void tst_ReplayServer::playRates_data()
{
    QTest::addColumn<QByteArray>("playHeaders");
    QTest::addColumn<QString>("status");
    // The Speed header of the answer, which gives the rate played at; Scale stays 1.
    QTest::addColumn<QString>("speed");

    const QString ok = QStringLiteral("RTSP/1.0 200 OK");
    const QString bad = QStringLiteral("RTSP/1.0 400 Bad Request");
    // The speed is null where the request is refused, and the test then looks at no rate.
    QTest::newRow("Scale not a number") << QByteArray("Scale: NaN\r\n") << bad << QString();
    QTest::newRow("Speed not a number") << QByteArray("Speed: nan\r\n") << bad << QString();
    QTest::newRow("Scale 0") << QByteArray("Scale: 0\r\n") << bad << QString();
    // The rate asked for as Scale comes back as Speed.
    QTest::newRow("Scale 2") << QByteArray("Scale: 2\r\n") << ok << "2.000";
    // Infinity is a rate too high rather than no number, so it is held to 1e9 and played.
    QTest::newRow("Scale infinite") << QByteArray("Scale: inf\r\n") << ok << "1000000000.000";
    QTest::newRow("Scale minus infinite") << QByteArray("Scale: -inf\r\n") << ok << "-1000000000.000";
    QTest::newRow("Scale 1e308") << QByteArray("Scale: 1e308\r\n") << ok << "1000000000.000";
    QTest::newRow("Scale -1e308") << QByteArray("Scale: -1e308\r\n") << ok << "-1000000000.000";
    // Each value fits a double, but their product, 1e400, does not and becomes infinite. The
    // answer must still be the limit.
    QTest::newRow("Scale and Speed 1e200, infinite together")
        << QByteArray("Scale: 1e200\r\nSpeed: 1e200\r\n") << ok << "1000000000.000";
    QTest::newRow("Scale 3e38 of key frames")
        << QByteArray("Scale: 3e38\r\nFrames: intra\r\n") << ok << "1000000000.000";
    // At the small end the rate is raised to 0.001, which also keeps it from showing as 0.000.
    QTest::newRow("Scale 1e-300") << QByteArray("Scale: 1e-300\r\n") << ok << "0.001";
}

// Rates that are no number are refused; others are played within what the server plays at, and
// answered so.
void tst_ReplayServer::playRates()
{
    QFETCH(QByteArray, playHeaders);
    QFETCH(QString, status);
    QFETCH(QString, speed);

    ServerProcess &server = sharedServer();
    QVERIFY(server.isRunning());
    QTcpSocket session;
    session.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(session.waitForConnected(timeout));
    const QByteArray answer = playAnswer(session, server.url(), playHeaders);
    QCOMPARE(statusLine(answer), status);
    // Both headers are checked, as a client multiplies them: the whole rate must be in one and 1
    // in the other.
    if (!speed.isNull()) {
        QCOMPARE(headerValues(answer, QStringLiteral("Speed")), QStringList{speed});
        QCOMPARE(headerValues(answer, QStringLiteral("Scale")), QStringList{QStringLiteral("1.000")});
    }
    // Drops the session with its connection, so that nothing goes on playing on the shared server
    // for the rows to come.
    session.abort();

    // A rate the server cannot cope with might stop it only after its answer, so a new connection
    // has to be served as well.
    QTcpSocket next;
    next.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(next.waitForConnected(timeout));
    QCOMPARE(statusOf(next, request("OPTIONS", server.url(), 1)), QStringLiteral("RTSP/1.0 200 OK"));
}

// Makes an application object first, which the waits in these tests need to process events.
QTEST_MAIN(tst_ReplayServer)
#include "tst_replayserver.moc"
