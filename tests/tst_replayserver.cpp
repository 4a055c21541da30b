#include "testsupport.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest>

namespace {

constexpr int timeout = 30000;
constexpr gint64 second = GST_SECOND;
// The server's default recording starts at 2025-12-15 09:00:00 UTC.
constexpr gint64 archiveStart = 3974778000 * second;
// GOPs of 10 frames at 30 frames/s, so key frames come three times a second.
const QStringList serverArguments{QStringLiteral("--duration"), QStringLiteral("20"), QStringLiteral("--gop"),
                                  QStringLiteral("10")};
constexpr gint64 gopLength = 10 * second / 30;

struct Frame
{
    GstClockTime pts;
    bool key;
    bool discont;
};

// An ONVIF replay client as a bare pipeline, recording each frame the depayloader gives out.
class ReplayClient
{
public:
    explicit ReplayClient(const QString &url)
    {
        const QString description = QStringLiteral("rtspsrc name=source onvif-mode=true protocols=tcp location=%1 "
                                                   "! rtponvifparse ! rtph264depay name=depay ! fakesink sync=true")
                                        .arg(url);
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(description.toUtf8().constData(), nullptr))));
        bus.reset(gst_element_get_bus(pipeline.get()));
        const GstElementPtr depay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "depay"));
        const GstPadPtr pad(gst_element_get_static_pad(depay.get(), "src"));
        addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [log = log](GstPadProbeInfo *info) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            QMutexLocker lock(&log->mutex);
            log->frames.push_back({GST_BUFFER_PTS(buffer), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                                   GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)});
            return GST_PAD_PROBE_OK;
        });
    }
    ~ReplayClient() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    bool play()
    {
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        return QTest::qWaitFor([this] { return !frames().empty(); }, timeout);
    }
    bool seek(double rate, GstSeekFlags flags, gint64 start, gint64 stop, GstClockTime interval = 0)
    {
        GstEvent *event = gst_event_new_seek(rate, GST_FORMAT_TIME, GstSeekFlags(flags | GST_SEEK_FLAG_FLUSH),
                                             GST_SEEK_TYPE_SET, start, stop < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET,
                                             stop);
        gst_event_set_seek_trickmode_interval(event, interval);
        return gst_element_send_event(pipeline.get(), event);
    }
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
        std::vector<Frame> all = frames();
        const auto first = std::find_if(all.begin(), all.end(), [&](const Frame &frame) {
            return forward ? gint64(frame.pts) >= time : gint64(frame.pts) <= time;
        });
        return std::vector<Frame>(first, all.end());
    }
    bool waitForEos()
    {
        return QTest::qWaitFor(
            [this] {
                GstMessage *message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_EOS);
                if (message)
                    gst_message_unref(message);
                return message != nullptr;
            },
            timeout);
    }

private:
    struct Log
    {
        QMutex mutex;
        std::vector<Frame> frames;
    };
    GstElementPtr pipeline;
    GstBusPtr bus;
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

// One RTSP request on an open connection, and the status line of its answer.
QString statusOf(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(timeout))
        answer += socket.readAll();
    return QString::fromLatin1(answer.left(answer.indexOf("\r\n")));
}

QByteArray request(const QByteArray &method, const QString &url, int cseq, const QByteArray &headers = {})
{
    return method + ' ' + url.toLatin1() + " RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + headers + "\r\n";
}

} // namespace

class tst_ReplayServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }
    void intraFrames_data();
    void intraFrames();
    void reverseSendsWholeGopsBackwards();
    void endsWithEos();
    void badRequests_data();
    void badRequests();
    void survivesVanishingClients();
};

void tst_ReplayServer::intraFrames_data()
{
    QTest::addColumn<guint64>("interval");
    QTest::addColumn<QString>("framesHeader");
    QTest::addColumn<gint64>("minimumGap");

    QTest::newRow("every key frame") << guint64(0) << "Frames=intra " << gopLength;
    QTest::newRow("one a second") << guint64(GST_SECOND) << "Frames=intra/1000 " << second;
}

void tst_ReplayServer::intraFrames()
{
    QFETCH(guint64, interval);
    QFETCH(QString, framesHeader);
    QFETCH(gint64, minimumGap);

    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    ReplayClient client(server.url());
    QVERIFY(client.play());
    const gint64 from = archiveStart + 2 * second;
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, from, -1, interval));
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(framesHeader).isEmpty(), timeout);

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

// In reverse the server sends each GOP in decoding order, the GOPs from the latest back, and
// marks the first packet of each as a discontinuity.
void tst_ReplayServer::reverseSendsWholeGopsBackwards()
{
    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    ReplayClient client(server.url());
    QVERIFY(client.play());
    const gint64 from = archiveStart + 10 * second;
    QVERIFY(client.seek(-1.0, GST_SEEK_FLAG_NONE, 0, from));
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests().filter(QStringLiteral(" Scale=-1 ")).isEmpty(), timeout);

    QTRY_VERIFY_WITH_TIMEOUT(client.framesFrom(from, false).size() >= 40, timeout);
    std::vector<GstClockTime> gopStarts;
    for (const Frame &frame : client.framesFrom(from, false)) {
        if (frame.discont) {
            QVERIFY(frame.key);
            gopStarts.push_back(frame.pts);
        }
    }
    QVERIFY(gopStarts.size() >= 3);
    for (size_t i = 1; i < gopStarts.size(); ++i) {
        const gint64 step = gint64(gopStarts[i - 1]) - gint64(gopStarts[i]);
        QVERIFY2(qAbs(step - gopLength) <= GST_MSECOND, qPrintable(QString::number(step)));
    }
}

void tst_ReplayServer::endsWithEos()
{
    ServerProcess server(serverArguments);
    QVERIFY(server.isRunning());
    ReplayClient client(server.url());
    QVERIFY(client.play());
    QVERIFY(client.seek(1.0, GST_SEEK_FLAG_NONE, archiveStart + 18 * second, -1));
    QVERIFY(client.waitForEos());
}

void tst_ReplayServer::badRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("status");

    QTest::newRow("not RTSP") << QByteArray("HELLO") << QString() << QByteArray() << "RTSP/1.0 400 Bad Request";
    QTest::newRow("unknown path") << QByteArray("DESCRIBE") << "/nothing/here" << QByteArray()
                                  << "RTSP/1.0 404 Not Found";
    QTest::newRow("play without a session") << QByteArray("PLAY") << "/replay/RI1_CAM-1-VIDEO-1" << QByteArray()
                                            << "RTSP/1.0 454 Session Not Found";
    QTest::newRow("unknown session") << QByteArray("PLAY") << "/replay/RI1_CAM-1-VIDEO-1"
                                     << QByteArray("Session: nobody\r\nRange: clock=20251215T090000Z-\r\n")
                                     << "RTSP/1.0 454 Session Not Found";
    QTest::newRow("unsupported transport") << QByteArray("SETUP") << "/replay/RI1_CAM-1-VIDEO-1/stream=0"
                                           << QByteArray("Transport: RTP/XYZ;bogus\r\n")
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
    const QByteArray text = path.isNull() ? method + "\r\n\r\n" : request(method, base + path, 1, headers);
    QCOMPARE(statusOf(socket, text), status);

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
        socket.write(request("SETUP", server.url() + QStringLiteral("/stream=0"), 2,
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(timeout))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("RTSP/1.0 200 OK"), answer.constData());
        const int at = answer.indexOf("Session: ") + 9;
        const QByteArray session = answer.mid(at, answer.indexOf(QByteArray(";"), at) - at).trimmed();
        socket.write(request("PLAY", server.url(), 3, "Session: " + session + "\r\n"));
        // Stream data arrives interleaved on the connection; then the client is gone.
        qint64 received = 0;
        while (received < 100000 && socket.waitForReadyRead(timeout))
            received += socket.readAll().size();
        QVERIFY(received >= 100000);
        socket.abort();
    }

    QTcpSocket next;
    next.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(next.waitForConnected(timeout));
    QCOMPARE(statusOf(next, request("OPTIONS", server.url(), 1)), QStringLiteral("RTSP/1.0 200 OK"));
    ReplayClient client(server.url());
    QVERIFY(client.play());
}

QTEST_MAIN(tst_ReplayServer)
#include "tst_replayserver.moc"
