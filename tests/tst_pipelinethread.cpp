#include "pipeline/gsthandles.h"
#include "pipeline/pipelinethread.h"

#include <gst/rtsp/gstrtsptransport.h>

#include <QtNetwork>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The order of a pipeline's jobs, how one that waits too long is reported, and how a pipeline is
// let go: the thread takes it down, and a watchdog cuts short what hangs.
class tst_PipelineThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void waitingSeeksGiveWayToTheLatest();
    void finishDropsWhatHasNotStarted();
    void jobWaitingTooLongIsReportedOnce();
    void slowTeardownEndsWithSourceNull();
    void stuckTeardownIsLeftBehind();
    void teardownWithFirstPacketOnItsWay_data();
    void teardownWithFirstPacketOnItsWay();
};

void tst_PipelineThread::initTestCase()
{
    gst_init(nullptr, nullptr);
}

namespace {

// Holds the pipeline's thread in a job until let go; the jobs posted meanwhile wait.
class HeldThread
{
public:
    explicit HeldThread(PipelineThread::Unanswered unanswered = {})
        : pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("plop"))))
        , thread(pipeline.get(), std::move(unanswered))
    {
        thread.post("the hold", [this](GstElement *) {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !held; });
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return holding; });
    }
    ~HeldThread() { letGo(); }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }
    // A job that notes its name once it runs.
    PipelineThread::Job noting(const QString &name)
    {
        return [this, name](GstElement *) {
            const std::lock_guard<std::mutex> lock(mutex);
            ran.append(name);
        };
    }
    QStringList jobsRun()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = true;
    QStringList ran;

public:
    GstElementPtr pipeline;
    // Last, so that it is joined before what its jobs use is gone.
    PipelineThread thread;
};

} // namespace

// While the thread is busy, a seek replaces the seeks still waiting, as it carries what they
// asked for; any other job keeps its place and its count.
void tst_PipelineThread::waitingSeeksGiveWayToTheLatest()
{
    HeldThread held;
    held.thread.postSeek("the seek to 1", held.noting("seek 1"));
    held.thread.postSeek("the seek to 2", held.noting("seek 2"));
    held.thread.post("a step", held.noting("step 1"));
    held.thread.postSeek("the seek to 3", held.noting("seek 3"));
    held.thread.post("a step", held.noting("step 2"));
    held.thread.postSeek("the seek to 4", held.noting("seek 4"));
    held.thread.postSeek("the seek to 5", held.noting("seek 5"));
    held.letGo();
    QTRY_COMPARE_WITH_TIMEOUT(held.jobsRun().size(), 3, 10000);
    QCOMPARE(held.jobsRun(), QStringList({"step 1", "step 2", "seek 5"}));
    // Once the thread is free, a seek goes at once.
    held.thread.postSeek("the seek to 6", held.noting("seek 6"));
    QTRY_COMPARE_WITH_TIMEOUT(held.jobsRun().size(), 4, 10000);
}

// Jobs for a stream the user has let go are never sent.
void tst_PipelineThread::finishDropsWhatHasNotStarted()
{
    HeldThread held;
    held.thread.postSeek("the seek to 1", held.noting("seek"));
    held.thread.post("a step", held.noting("step"));
    held.thread.finish();
    held.thread.post("a step", held.noting("step after finish"));
    held.letGo();
    QTRY_VERIFY_WITH_TIMEOUT(held.thread.finished(), 10000);
    QCOMPARE(held.jobsRun(), QStringList());
}

void tst_PipelineThread::jobWaitingTooLongIsReportedOnce()
{
    std::mutex mutex;
    QStringList reports;
    QElapsedTimer sinceHeld;
    qint64 reportedAfter = -1;
    sinceHeld.start();
    HeldThread held([&](const std::string &what) {
        const std::lock_guard<std::mutex> lock(mutex);
        reports.append(QString::fromStdString(what));
        reportedAfter = sinceHeld.elapsed();
    });
    const auto reported = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return reports;
    };
    QTRY_COMPARE_WITH_TIMEOUT(reported().size(), 1, 20000);
    QCOMPARE(reported(), QStringList({"the hold"}));
    QVERIFY2(reportedAfter >= 5000, qPrintable(QString::number(reportedAfter)));
    // The jobs after it are quick: none of them is reported, nor the held one again.
    held.letGo();
    for (int job = 0; job < 3; ++job)
        held.thread.post("a quick job", held.noting("quick"));
    QTRY_COMPARE_WITH_TIMEOUT(held.jobsRun().size(), 3, 10000);
    held.thread.finish();
    QTRY_VERIFY_WITH_TIMEOUT(held.thread.finished(), 10000);
    QCOMPARE(reported().size(), 1);
}

namespace {

// Longer than the watchdog lets the thread finish, so that the watchdog acts while the source is
// still going down, as an RTSP source does waiting for the server's answer to TEARDOWN.
constexpr auto sourceTeardown = std::chrono::seconds(4);

GstBusSyncReply delaySourceAtNull(GstBus *, GstMessage *message, gpointer source)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == source) {
        GstState newState;
        gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
        if (newState == GST_STATE_NULL)
            std::this_thread::sleep_for(sourceTeardown);
    }
    return GST_BUS_PASS;
}

} // namespace

// The watchdog must never leave the source above the null state once the pipeline has gone there:
// a source disposed in the ready state is a critical, and its connection is never closed.
void tst_PipelineThread::slowTeardownEndsWithSourceNull()
{
    const GstElementPtr pipeline(gst_pipeline_new("plop"));
    GstElement *source = gst_element_factory_make("videotestsrc", "source");
    GstElement *sink = gst_element_factory_make("fakesink", "sink");
    QVERIFY(source && sink);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
    QVERIFY(gst_element_link(source, sink));
    const GstElementPtr keptSource(GST_ELEMENT(gst_object_ref(source)));
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), delaySourceAtNull, source, nullptr);

    auto thread = std::make_unique<PipelineThread>(pipeline.get(), PipelineThread::Unanswered());
    thread->post("play", [](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
    QTRY_COMPARE_WITH_TIMEOUT(GST_STATE(source), GST_STATE_PLAYING, 10000);
    thread->finish();
    QTRY_VERIFY_WITH_TIMEOUT(thread->finished(), 20000);
    thread.reset();

    QCOMPARE(gst_element_state_get_name(GST_STATE(pipeline.get())), "NULL");
    QCOMPARE(gst_element_state_get_name(GST_STATE(keptSource.get())), "NULL");
}

// A job that nothing can cut short, as a source reading an answer a byte at a time: the
// destructor leaves it after its bound, and the pipeline goes once the job ends by itself.
void tst_PipelineThread::stuckTeardownIsLeftBehind()
{
    struct Hold
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool held = true;
    };
    const auto hold = std::make_shared<Hold>();
    GWeakRef pipelineGone;
    {
        const GstElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("plop"))));
        g_weak_ref_init(&pipelineGone, pipeline.get());
        auto thread = std::make_unique<PipelineThread>(pipeline.get(), PipelineThread::Unanswered());
        thread->post("the stuck read", [hold](GstElement *) {
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->holding = true;
            hold->changed.notify_all();
            hold->changed.wait(lock, [&] { return !hold->held; });
        });
        {
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->changed.wait(lock, [&] { return hold->holding; });
        }
        QElapsedTimer clock;
        clock.start();
        thread.reset();
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= PipelineThread::lettingGoTime.count() - 50
                     && waited < PipelineThread::lettingGoTime.count() + 2000,
                 qPrintable(QString::number(waited)));
    }
    QVERIFY(GstElementPtr(GST_ELEMENT(g_weak_ref_get(&pipelineGone))));
    {
        const std::lock_guard<std::mutex> lock(hold->mutex);
        hold->held = false;
        hold->changed.notify_all();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!GstElementPtr(GST_ELEMENT(g_weak_ref_get(&pipelineGone))), 10000);
    g_weak_ref_clear(&pipelineGone);
}

namespace {

// An RTSP server over interleaved TCP whose first packet after each PLAY is still on its way when
// the client asks its next question: it arrives just before that answer, as a packet sent before
// the server read the question does.
class OwingServer : public QObject
{
public:
    OwingServer()
    {
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            client = listener.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [this] { readRequests(); });
        });
        listener.listen(QHostAddress::LocalHost);
    }

    QString url() const { return QStringLiteral("rtsp://127.0.0.1:%1/owed").arg(listener.serverPort()); }
    int plays() const { return methods.count(QStringLiteral("PLAY")); }
    QStringList methods;
    int packetsSent = 0;

private:
    QTcpServer listener;
    QTcpSocket *client = nullptr;
    QByteArray pending;
    bool packetOwed = false;
    quint16 sequence = 1;

    void readRequests()
    {
        pending += client->readAll();
        for (;;) {
            // The client's own interleaved packets (RTCP reports) come between requests.
            if (pending.startsWith('$')) {
                if (pending.size() < 4)
                    return;
                const int length = (quint8(pending[2]) << 8) | quint8(pending[3]);
                if (pending.size() < 4 + length)
                    return;
                pending.remove(0, 4 + length);
                continue;
            }
            const int end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = pending.left(end);
            const QRegularExpressionMatch length
                = QRegularExpression(QStringLiteral("Content-Length: *(\\d+)")).match(QString::fromLatin1(head));
            const int body = length.hasMatch() ? length.captured(1).toInt() : 0;
            if (pending.size() < end + 4 + body)
                return;
            pending.remove(0, end + 4 + body);
            answer(head);
        }
    }

    void answer(const QByteArray &head)
    {
        const QString request = QString::fromLatin1(head);
        const QString method = request.section(QLatin1Char(' '), 0, 0);
        const QString cseq = QRegularExpression(QStringLiteral("CSeq: *(\\d+)")).match(request).captured(1);
        methods << method;
        if (packetOwed) {
            packetOwed = false;
            client->write(packet());
            ++packetsSent;
        }
        QByteArray headers;
        QByteArray body;
        if (method == QLatin1String("OPTIONS")) {
            headers = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n";
        } else if (method == QLatin1String("DESCRIBE")) {
            body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=owed\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                   "a=range:npt=0-60\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=control:stream=0\r\n";
            headers = "Content-Type: application/sdp\r\nContent-Base: " + url().toLatin1() + "/\r\n";
        } else if (method == QLatin1String("SETUP")) {
            headers = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: owed;timeout=60\r\n";
        } else if (method == QLatin1String("PLAY")) {
            headers = "Session: owed\r\nRange: npt=0-60\r\n";
            packetOwed = true;
        } else {
            headers = "Session: owed\r\n";
        }
        client->write("RTSP/1.0 200 OK\r\nCSeq: " + cseq.toLatin1() + "\r\n" + headers
                      + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    QByteArray packet()
    {
        // An RTP header (version 2, payload type 96) and a single NAL unit.
        QByteArray rtp("\x80\x60\0\0\0\0\0\0\0\0\0\x01\x09\x10", 14);
        rtp[2] = char(sequence >> 8);
        rtp[3] = char(sequence & 0xff);
        ++sequence;
        QByteArray frame("$\0\0\0", 4);
        frame[3] = char(rtp.size());
        return frame + rtp;
    }
};

// Criticals from GStreamer, recorded rather than fatal, so that the test can name them.
class CriticalRecorder
{
public:
    CriticalRecorder()
    {
        handler = g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL), record, this);
        g_test_log_set_fatal_handler(fatalOutsideGStreamer, nullptr);
    }
    ~CriticalRecorder()
    {
        g_test_log_set_fatal_handler(nullptr, nullptr);
        g_log_remove_handler("GStreamer", handler);
    }
    CriticalRecorder(const CriticalRecorder &) = delete;
    CriticalRecorder &operator=(const CriticalRecorder &) = delete;

    QStringList messages() const
    {
        const QMutexLocker lock(&mutex);
        return recorded;
    }

private:
    guint handler = 0;
    mutable QMutex mutex;
    QStringList recorded;

    static gboolean fatalOutsideGStreamer(const gchar *domain, GLogLevelFlags, const gchar *, gpointer)
    {
        return g_strcmp0(domain, "GStreamer") != 0;
    }
    static void record(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
    {
        auto *recorder = static_cast<CriticalRecorder *>(data);
        const QMutexLocker lock(&recorder->mutex);
        recorder->recorded << QString::fromUtf8(message);
    }
};

void linkToSink(GstElement *, GstPad *pad, gpointer sink)
{
    const GstPadPtr input(gst_element_get_static_pad(GST_ELEMENT(sink), "sink"));
    if (!gst_pad_is_linked(input.get()))
        gst_pad_link(pad, input.get());
}

} // namespace

void tst_PipelineThread::teardownWithFirstPacketOnItsWay_data()
{
    QTest::addColumn<bool>("seek");
    QTest::newRow("let go after PLAY") << false;
    QTest::newRow("let go after a seek") << true;
}

// The source stamps the first packet after a PLAY with the seek's number, which GStreamer 1.22's
// rtspsrc forgets as it goes to the ready state: that packet must come in before then.
void tst_PipelineThread::teardownWithFirstPacketOnItsWay()
{
    QFETCH(bool, seek);
    OwingServer server;
    const GstElementPtr pipeline(gst_pipeline_new("plop"));
    GstElement *source = gst_element_factory_make("rtspsrc", "source");
    GstElement *sink = gst_element_factory_make("fakesink", "sink");
    QVERIFY(source && sink);
    g_object_set(source, "location", server.url().toUtf8().constData(), "protocols", GST_RTSP_LOWER_TRANS_TCP, nullptr);
    g_object_set(sink, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(linkToSink), sink);

    const CriticalRecorder criticals;
    auto thread = std::make_unique<PipelineThread>(pipeline.get(), PipelineThread::Unanswered());
    thread->post("play", [](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
    QTRY_COMPARE_WITH_TIMEOUT(server.plays(), 1, 10000);
    if (seek) {
        thread->post("a seek", [](GstElement *running) {
            const GstElementPtr seeking(gst_bin_get_by_name(GST_BIN(running), "source"));
            gst_element_send_event(seeking.get(),
                                   gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                                      10 * GST_SECOND, GST_SEEK_TYPE_NONE, 0));
        });
        QTRY_COMPARE_WITH_TIMEOUT(server.plays(), 2, 10000);
    }
    thread->finish();
    QTRY_VERIFY_WITH_TIMEOUT(thread->finished(), 20000);
    thread.reset();

    QVERIFY2(criticals.messages().isEmpty(), qPrintable(criticals.messages().join(QLatin1Char('\n'))));
    // Each PLAY's packet did come, and the source still said goodbye.
    QCOMPARE(server.packetsSent, server.plays());
    QVERIFY2(server.methods.contains(QStringLiteral("TEARDOWN")), qPrintable(server.methods.join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(tst_PipelineThread)
#include "tst_pipelinethread.moc"
