#pragma once

#include "pipeline/gsthandles.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Records the player's log: qDebug/qWarning lines and text sent through g_print/g_printerr.
// Only one may exist at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList debugLines() const;
    QStringList printedLines() const;
    QStringList errorLines() const;
    void clear();

private:
    mutable QMutex mutex;
    QStringList debug;
    QString printed;
    QString errors;

    static void onMessage(QtMsgType, const QMessageLogContext &, const QString &message);
    static void onPrint(const gchar *text);
    static void onPrintError(const gchar *text);
};

// A child process that ends with the test, even when the test crashes.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override;
};

// The loopback RTSP server as its own process, on a free port.
class ServerProcess
{
public:
    explicit ServerProcess(const QStringList &arguments = {});
    ~ServerProcess();

    bool isRunning() const { return !streamUrl.isEmpty(); }
    QString url() const { return streamUrl; }
    quint16 port() const { return boundPort; }
    qint64 processId() const { return process.processId(); }
    // The server's request log so far, up to what it has written by now: "request METHOD URL
    // Range=... Scale=... ..." lines.
    QStringList requests();
    // Reads and drops the log so far, so that a long run neither blocks the server nor grows.
    void dropRequests()
    {
        requests();
        logged.clear();
    }

private:
    ChildProcess process;
    QString streamUrl;
    quint16 boundPort = 0;
    QStringList logged;
};

// The pipeline's element made by the given factory, or null.
GstElementPtr findElement(GstElement *pipeline, const char *factoryName);

// An RTP packet of payload type 96 that holds one whole frame, its timestamp the given number of
// 90 kHz ticks per frame after the one before.
GstBuffer *rtpPacket(guint16 sequenceNumber, guint32 ticksPerFrame);

// The timestamp of the frame the sink drew last, or none.
GstClockTime frameOnScreen(GstElement *sink);

// Adds a probe whose callback is released by GStreamer only once no thread runs it any more;
// what the callback captures therefore outlives a test object that goes while data still flows.
using ProbeCallback = std::function<GstPadProbeReturn(GstPadProbeInfo *)>;
gulong addProbe(GstPad *pad, GstPadProbeType type, ProbeCallback callback);

// Counts buffers that reach a pad.
class BufferCounter
{
public:
    explicit BufferCounter(GstElement *element, const char *padName = "sink");
    ~BufferCounter();
    int count() const { return buffers->load(); }

private:
    GstPadPtr pad;
    std::shared_ptr<std::atomic<int>> buffers = std::make_shared<std::atomic<int>>(0);
    gulong probeId;
};

// Upstream seek and step events as they leave a sink through its sink pad.
struct SeekRecord
{
    double rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType startType;
    gint64 start;
    GstSeekType stopType;
    gint64 stop;
};

class SeekRecorder
{
public:
    // Held back seeks go no further than the recorder, so that the stream is left as it was.
    enum Delivery { PassOn, HoldBack };
    explicit SeekRecorder(GstElement *sink, Delivery delivery = PassOn);
    ~SeekRecorder();
    std::vector<SeekRecord> seeks() const;
    void clear();

private:
    struct Record
    {
        QMutex mutex;
        std::vector<SeekRecord> seeks;
    };
    GstPadPtr pad;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    gulong probeId;
};

// What the sink makes of the frames that reach it, over a window of wall time: the frames on its
// pad (their timestamps), and the QoS messages posted for late frames, by the sink when it drops
// one and by the elements before it when they skip one. The sink's own counters start again at
// every segment, so the frames it drew are those that reached it less those it dropped.
class FrameMeter
{
public:
    struct Window
    {
        double seconds = 0;
        int rendered = 0;
        int dropped = 0;
        int qosMessages = 0;
        std::vector<GstClockTime> timestamps; // in arrival order
        std::vector<gint64> lateness;         // of each QoS message
        QStringList qosSources;

        double renderedPerSecond() const { return seconds > 0 ? double(rendered) / seconds : 0; }
        // The widest step between neighbouring timestamps, in display order.
        GstClockTime largestGap() const;
        QString describe() const;
    };

    FrameMeter(GstElement *pipeline, GstElement *sink);
    ~FrameMeter();
    FrameMeter(const FrameMeter &) = delete;
    FrameMeter &operator=(const FrameMeter &) = delete;

    // Frames that reached the sink since the last flush through it.
    int framesSinceFlush() const;
    // All frames that reached the sink so far.
    int framesSeen() const;
    // From the first frame since the last flush that came after the first framesBefore frames, and
    // over the next spanMs: the longest time the sink waited for a new frame, in ms. A frame waits
    // on the streaming thread until its time, so the next one comes when it is drawn.
    qint64 longestHoldMs(int framesBefore, qint64 spanMs) const;
    // Begins a new window.
    void restart();
    Window window() const;

    struct State
    {
        QMutex mutex;
        int sinceFlush = 0;
        int seen = 0;
        int qosMessages = 0;
        int sinkDrops = 0;
        std::vector<GstClockTime> timestamps;
        std::vector<gint64> lateness;
        QStringList qosSources;
        // Since the last flush: each frame's number among those seen, and when it came (monotonic µs).
        std::vector<std::pair<int, gint64>> arrivals;
    };
    GstElementPtr sink;
    GstBusPtr bus;
    GstPadPtr pad;
    std::shared_ptr<State> state = std::make_shared<State>();
    gulong probeId;
    gulong qosHandler;
    QElapsedTimer clock;
    int qosAtStart = 0;
    int sinkDropsAtStart = 0;
};

// The longest time the GUI thread went without running its event loop since the last restart.
class StallMeter
{
public:
    StallMeter();
    void restart();
    qint64 longestMs();

private:
    void tick();

    QTimer ticker;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

// The sanitizers slow every thread severalfold: the sink and the elements before it then drop
// frames as late, and a figure of time would measure the sanitizers rather than the player. The
// plain build checks cadences and gaps between frames; the sanitized build checks that the frames
// come, and that each one missing was reported dropped as late.
bool frameTimingChecked();

// How long an action may hold the window: 250 ms, and three times that under the sanitizers, which
// still tells a hold that waits for the stream or the server from one that the sanitizers drew out.
qint64 windowHoldBoundMs();

// Global data: a "codec" column with a row for each codec that end-to-end rows run on. The player
// takes one path for both, but for the depayloader and decoder it picks, so under the sanitizers,
// whose checks are of memory, one codec is enough; the plain build runs both.
void addCodecRows();

// Posts an event to the GUI thread; the result turns from -1 to the ms it waited to be handled.
std::shared_ptr<qint64> postProbe(QObject *receiver);

// The state the pipeline is heading for, whether or not it has got there.
GstState targetState(GstElement *pipeline);

// A program run to its end: exit code and everything it wrote.
struct ProgramRun
{
    int exitCode;
    QString out;
    QString err;
};
ProgramRun runProgram(const QString &program, const QStringList &arguments);

// Once play has started a stream: waits until the first seek has gone out and a frame from it has
// reached the sink.
bool waitUntilStarted(GstElement *pipeline, int timeout);
