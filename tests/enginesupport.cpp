/*
 * Gives the engine tests their instruments: captured log output, child processes, pad probes that
 * count or record what flows, and meters for frame pacing and event loop stalls. Probes and the
 * bus handler run on whichever thread pushes the data or posts the message, so they write to
 * shared state that is atomic or guarded by a mutex, and the test reads it through the accessors.
 * The callbacks hold that state by shared pointer rather than pointing at the test object. Meters
 * that measure a window count from their last restart(). Constructors install the hooks and
 * destructors take them out again.
 */
#include "enginesupport.h"

#include "pipeline/frameonscreen.h"
#include "testbuild.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {

// The Qt and GLib handlers are plain functions without a data argument, so this pointer is their
// way to the capture.
LogCapture *activeCapture = nullptr;

QStringList splitLines(const QString &text)
{
    // A text that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". Empty text gives a single empty piece, so dropping it leaves an empty list, and
    // last() has an element in either case.
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Criticals are fatal in the tests, and some come only on a loaded machine: their stack says
// where they came from.
GLogWriterOutput writeWithStackOnCritical(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer data)
{
    const GLogWriterOutput written = g_log_writer_default(level, fields, count, data);
    if (level & G_LOG_LEVEL_CRITICAL) {
        // Not through g_print: a test's log capture would swallow it.
        const GCharPtr stack(gst_debug_get_stack_trace(GST_STACK_TRACE_SHOW_FULL));
        // GStreamer returns null where it has no means of unwinding the stack.
        if (stack)
            std::fprintf(stderr, "Stack of the critical:\n%s\n", stack.get());
    }
    return written;
}

// Initialising this constant installs the writer, so no test has to call anything. GLib accepts a
// writer function only once per process, which rules out installing it per test.
[[maybe_unused]] const bool stackOnCritical = [] {
    g_log_set_writer_func(writeWithStackOnCritical, nullptr, nullptr);
    return true;
}();

} // namespace

LogCapture::LogCapture()
{
    // The handlers use the pointer without a check, so it is set before the first of them is
    // installed.
    Q_ASSERT(!activeCapture);
    activeCapture = this;
    qInstallMessageHandler(onMessage);
    g_set_print_handler(onPrint);
    g_set_printerr_handler(onPrintError);
}

LogCapture::~LogCapture()
{
    // Null puts the default handlers back. The pointer is cleared last, because a handler still
    // installed would dereference it.
    g_set_printerr_handler(nullptr);
    g_set_print_handler(nullptr);
    qInstallMessageHandler(nullptr);
    activeCapture = nullptr;
}

QStringList LogCapture::debugLines() const
{
    QMutexLocker lock(&mutex);
    return debug;
}

QStringList LogCapture::printedLines() const
{
    // Printed text is kept as one string and split only here, because a single line may arrive in
    // several calls: "a" and then "b\n" read as the one line "ab".
    QMutexLocker lock(&mutex);
    return splitLines(printed);
}

QStringList LogCapture::errorLines() const
{
    QMutexLocker lock(&mutex);
    return splitLines(errors);
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    debug.clear();
    printed.clear();
    errors.clear();
}

void LogCapture::onMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Messages may come from any thread. Each call adds one entry whatever its type, so debug
    // lines and warnings share one list in order of arrival.
    QMutexLocker lock(&activeCapture->mutex);
    activeCapture->debug.append(message);
}

void LogCapture::onPrint(const gchar *text)
{
    QMutexLocker lock(&activeCapture->mutex);
    activeCapture->printed.append(QString::fromUtf8(text));
}

void LogCapture::onPrintError(const gchar *text)
{
    QMutexLocker lock(&activeCapture->mutex);
    activeCapture->errors.append(QString::fromUtf8(text));
}

void ChildProcess::setupChildProcess()
{
    // Runs in the child between fork and exec, and the setting survives the exec. The kernel ties
    // it to the thread that started the child, so that thread has to live as long as the child is
    // needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Blocks until the server has announced its address, has exited or the deadline has passed. In the
// last two cases the URL stays empty, which is how isRunning() tells failure.
ServerProcess::ServerProcess(const QStringList &arguments)
{
    // Errors go straight to the test's own stderr, which leaves stdout to the lines parsed here
    // and in requests().
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A short recording keeps start-up quick; later arguments override it. Each shape of recording
    // is encoded once per test run and shared by the servers that follow.
    const QString recordings = QStringLiteral(RECORDING_CACHE_FOLDER);
    QDir().mkpath(recordings);
    // Port 0 lets the system pick a free port, so servers can run side by side; the number is read
    // back from the line the server prints.
    process.start(QStringLiteral(REPLAY_SERVER_BINARY),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--recording-cache"),
                              recordings, QStringLiteral("--duration"), QStringLiteral("30")}
                      + arguments);
    const QRegularExpression serving(QStringLiteral("^Serving (rtsp://127\\.0\\.0\\.1:(\\d+)/\\S+)$"));
    // Generous: a recording not yet kept is encoded first, on a machine that may be busy.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        // Lines already buffered are taken first, since the wait returns only for new data. When
        // it fails, the loop condition decides whether the time is up or the process has gone.
        if (!process.canReadLine() && !process.waitForReadyRead(int(deadline.remainingTime())))
            continue;
        const QRegularExpressionMatch match = serving.match(QString::fromUtf8(process.readLine()).trimmed());
        if (match.hasMatch()) {
            streamUrl = match.captured(1);
            boundPort = quint16(match.captured(2).toUInt());
            // Whatever follows the announcement stays in the process's buffer for requests() to
            // read.
            return;
        }
    }
}

QStringList ServerProcess::requests()
{
    // The server writes a request's line before it answers: whatever the answer led to, the line
    // is in the pipe by then, even when the event loop has not read it yet.
    process.waitForReadyRead(0);
    // Only whole lines are taken; one that is half written waits for the next call. Lines gather
    // in the log, so each call returns all requests since the last dropRequests().
    while (process.canReadLine())
        logged.append(QString::fromUtf8(process.readLine()).trimmed());
    return logged.filter(QRegularExpression(QStringLiteral("^request ")));
}

ServerProcess::~ServerProcess()
{
    process.terminate();
    // The server gets ten seconds to end by itself before it is killed. The last wait then
    // collects the killed process.
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished();
}

// Builds a 12-byte RTP header followed by 100 zero bytes. The caller owns the returned buffer.
GstBuffer *rtpPacket(guint16 sequenceNumber, guint32 ticksPerFrame)
{
    std::array<guint8, 12 + 100> packet{};
    packet[0] = 0x80;      // version 2
    packet[1] = 0x80 | 96; // marker; payload type 96
    packet[2] = guint8(sequenceNumber >> 8);
    packet[3] = guint8(sequenceNumber);
    // The time follows from the sequence number alone: number 3 at 3600 ticks gives 10800, or
    // 0x2A30, written below in network order as 00 00 2A 30.
    const guint32 timestamp = sequenceNumber * ticksPerFrame;
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = guint8(timestamp >> (24 - 8 * i));
    packet[11] = 0x2a; // SSRC
    // The bytes are copied, so the buffer does not depend on the local array.
    return gst_buffer_new_memdup(packet.data(), packet.size());
}

GstElementPtr findElement(GstElement *pipeline, const char *factoryName)
{
    // Walks the direct children only; elements inside a nested bin are not found.
    const GstIteratorPtr iterator(gst_bin_iterate_elements(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    GstElementPtr found;
    while (!found && gst_iterator_next(iterator.get(), &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        // An element that was not made by a factory has none, hence the null check before its name
        // is read.
        GstElementFactory *factory = gst_element_get_factory(element);
        // The match needs a reference of its own, because resetting the value gives up the one the
        // iterator handed out.
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0)
            found.reset(GST_ELEMENT(gst_object_ref(element)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return found;
}

GstClockTime frameOnScreen(GstElement *sink)
{
    const std::optional<gint64> shown = timeOnScreen(sink);
    // Turns the empty optional into GStreamer's own mark for no time.
    return shown ? GstClockTime(*shown) : GST_CLOCK_TIME_NONE;
}

gulong addProbe(GstPad *pad, GstPadProbeType type, ProbeCallback callback)
{
    // GStreamer takes C function pointers, so the callback moves to the heap and travels as user
    // data. One lambda calls it, and the other deletes it once the probe is gone.
    return gst_pad_add_probe(
        pad, type,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) { return (*static_cast<ProbeCallback *>(data))(info); },
        new ProbeCallback(std::move(callback)), [](gpointer data) { delete static_cast<ProbeCallback *>(data); });
}

BufferCounter::BufferCounter(GstElement *element, const char *padName)
    : pad(gst_element_get_static_pad(element, padName))
{
    // The lambda captures a copy of the shared pointer and not this, so a buffer in flight can
    // still be counted while the counter is being destroyed.
    probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [buffers = buffers](GstPadProbeInfo *) {
        ++*buffers;
        return GST_PAD_PROBE_OK;
    });
}

BufferCounter::~BufferCounter()
{
    gst_pad_remove_probe(pad.get(), probeId);
}

SeekRecorder::SeekRecorder(GstElement *sink, Delivery delivery)
    : pad(gst_element_get_static_pad(sink, "sink"))
{
    probeId
        = addProbe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [record = record, delivery](GstPadProbeInfo *info) {
              GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
              // Other upstream events, such as QoS or latency, pass unrecorded even when seeks are
              // held back.
              if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK)
                  return GST_PAD_PROBE_OK;
              SeekRecord seek;
              // Parsing copies the values out, so a record stays valid after the event is freed.
              gst_event_parse_seek(event, &seek.rate, &seek.format, &seek.flags, &seek.startType, &seek.start,
                                   &seek.stopType, &seek.stop);
              QMutexLocker lock(&record->mutex);
              record->seeks.push_back(seek);
              return delivery == HoldBack ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
          });
}

SeekRecorder::~SeekRecorder()
{
    gst_pad_remove_probe(pad.get(), probeId);
}

std::vector<SeekRecord> SeekRecorder::seeks() const
{
    // Hands out a copy, so the caller can walk it while the probe goes on recording.
    QMutexLocker lock(&record->mutex);
    return record->seeks;
}

void SeekRecorder::clear()
{
    QMutexLocker lock(&record->mutex);
    record->seeks.clear();
}

namespace {

// glimagesink is a bin; the element that syncs, draws and counts is inside it.
GstElementPtr drawingSink(GstElement *sink)
{
    // The presence of a "sink" property is what marks the wrapper. Reading it returns a new
    // reference that the smart pointer takes over; a plain sink gets an extra reference below, so
    // the result is owned either way.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sink")) {
        GstElement *inner = nullptr;
        g_object_get(sink, "sink", &inner, nullptr);
        return GstElementPtr(inner);
    }
    return GstElementPtr(GST_ELEMENT(gst_object_ref(sink)));
}

} // namespace

// What the bus handler needs: the meter's state, and the sink whose messages are drops.
using QosWatch = std::pair<std::shared_ptr<FrameMeter::State>, GstElement *>;

// Combines two sources: a probe on the outer sink's pad notes each frame that arrives, and a bus
// handler notes each QoS message. The number of frames drawn is worked out from both in window().
FrameMeter::FrameMeter(GstElement *pipeline, GstElement *sinkElement)
    : sink(drawingSink(sinkElement))
    , bus(gst_element_get_bus(pipeline))
    , pad(gst_element_get_static_pad(sinkElement, "sink"))
{
    // Flush events have to be asked for by their own type; the general downstream event type does
    // not include them.
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    probeId = addProbe(pad.get(), types, [state = state](GstPadProbeInfo *info) {
        QMutexLocker lock(&state->mutex);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            // Two counts are needed: this one starts again at each flush, while the next keeps
            // rising and so gives every frame a number that longestHoldMs() can refer to.
            ++state->sinceFlush;
            ++state->seen;
            state->timestamps.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            state->arrivals.emplace_back(state->seen, g_get_monotonic_time());
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            // Only the end of a flush resets, so a frame that slips in before it is not taken for
            // one of the new stream.
            state->sinceFlush = 0;
            state->arrivals.clear();
        }
        return GST_PAD_PROBE_OK;
    });
    // Counted as they are posted: the watch would deliver them later, into the next window.
    gst_bus_enable_sync_message_emission(bus.get());
    // The handler runs on the thread that posts the message, hence the lock in it. Its data is
    // deleted when the handler is disconnected.
    qosHandler = g_signal_connect_data(
        bus.get(), "sync-message::qos", G_CALLBACK(+[](GstBus *, GstMessage *message, gpointer data) {
            gint64 jitter = 0;
            gst_message_parse_qos_values(message, &jitter, nullptr, nullptr);
            auto *shared = static_cast<QosWatch *>(data);
            State &state = *shared->first;
            QMutexLocker lock(&state.mutex);
            ++state.qosMessages;
            // Messages name the element that posted them, which is the inner drawing sink and not
            // the bin around it. Those from other elements count as QoS messages but not as drops
            // of the sink.
            if (GST_MESSAGE_SRC(message) == GST_OBJECT(shared->second))
                ++state.sinkDrops;
            state.lateness.push_back(jitter);
            state.qosSources.append(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))));
        }),
        new QosWatch(state, sink.get()), [](gpointer data, GClosure *) { delete static_cast<QosWatch *>(data); },
        GConnectFlags(0));
    // Starts the clock and takes the first baselines, so window() is valid from here on.
    restart();
}

FrameMeter::~FrameMeter()
{
    // The handler goes before the emission is switched off. GStreamer counts the enabling calls,
    // so this one has to match the constructor's.
    g_signal_handler_disconnect(bus.get(), qosHandler);
    gst_bus_disable_sync_message_emission(bus.get());
    gst_pad_remove_probe(pad.get(), probeId);
}

int FrameMeter::framesSinceFlush() const
{
    QMutexLocker lock(&state->mutex);
    return state->sinceFlush;
}

int FrameMeter::framesSeen() const
{
    QMutexLocker lock(&state->mutex);
    return state->seen;
}

// Example with framesBefore 10 and spanMs 100: frames 11 to 14 arrive at 0, 40, 90 and 300 ms. The
// waits are 40, 50 and 210 ms; the last begins at 90, inside the span, so the result is 210. A
// wait that begins at 300 would end the loop.
qint64 FrameMeter::longestHoldMs(int framesBefore, qint64 spanMs) const
{
    QMutexLocker lock(&state->mutex);
    const auto first
        = std::find_if(state->arrivals.begin(), state->arrivals.end(),
                       [&](const std::pair<int, gint64> &arrival) { return arrival.first > framesBefore; });
    // With no such frame, or just one, the result is 0: a wait is counted only once the frame that
    // ends it has come.
    if (first == state->arrivals.end())
        return 0;
    gint64 longest = 0;
    // A wait that begins inside the span counts whole.
    for (auto arrival = first + 1;
         arrival != state->arrivals.end() && (arrival - 1)->second - first->second <= spanMs * 1000; ++arrival)
        longest = std::max(longest, arrival->second - (arrival - 1)->second);
    // Arrival times are in microseconds; the result is cut to whole milliseconds.
    return longest / 1000;
}

void FrameMeter::restart()
{
    QMutexLocker lock(&state->mutex);
    state->timestamps.clear();
    state->lateness.clear();
    state->qosSources.clear();
    // Totals keep running and are only noted here: 7 messages now and 9 at window() make 2 in the
    // window. The flush counters and arrivals are left alone, so a restart does not disturb
    // longestHoldMs().
    qosAtStart = state->qosMessages;
    sinkDropsAtStart = state->sinkDrops;
    clock.start();
}

FrameMeter::Window FrameMeter::window() const
{
    Window window;
    // One lock covers the whole snapshot, so that its counts and lists belong to the same moment.
    QMutexLocker lock(&state->mutex);
    window.seconds = double(clock.nsecsElapsed()) / 1e9;
    window.qosMessages = state->qosMessages - qosAtStart;
    window.dropped = state->sinkDrops - sinkDropsAtStart;
    // With 50 frames in and 3 dropped by the sink, 47 count as drawn.
    window.rendered = int(state->timestamps.size()) - window.dropped;
    window.timestamps = state->timestamps;
    window.lateness = state->lateness;
    window.qosSources = state->qosSources;
    return window;
}

GstClockTime FrameMeter::Window::largestGap() const
{
    std::vector<GstClockTime> sorted = timestamps;
    // Sorting a copy keeps the arrival order in the window and makes each unsigned difference
    // below non-negative. Timestamps of 0, 120 and 40 ms give a gap of 80 ms; fewer than two give
    // 0.
    std::sort(sorted.begin(), sorted.end());
    GstClockTime gap = 0;
    for (size_t i = 1; i < sorted.size(); ++i)
        gap = std::max(gap, sorted[i] - sorted[i - 1]);
    return gap;
}

QString FrameMeter::Window::describe() const
{
    // An empty list has no maximum to dereference, so 0 stands for no late frame.
    const gint64 latest = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    QStringList sources = qosSources;
    sources.removeDuplicates();
    // Each arg() fills the lowest marker still left, so the calls follow the numbers and not the
    // text, where %8 and %9 come before %6.
    return QStringLiteral("%1 drawn in %2 s (%3/s), %4 dropped by the sink as late, %5 QoS messages (from %8, "
                          "up to %9 ms late), %6 frames in, widest gap %7 ms")
        .arg(rendered)
        .arg(seconds, 0, 'f', 2)
        .arg(renderedPerSecond(), 0, 'f', 1)
        .arg(dropped)
        .arg(qosMessages)
        .arg(timestamps.size())
        .arg(double(largestGap()) / 1e6, 0, 'f', 1)
        .arg(sources.join(QLatin1Char(',')))
        .arg(double(latest) / 1e6, 0, 'f', 1);
}

StallMeter::StallMeter()
{
    // The timer fires only when the event loop runs, so a blocked loop shows up as a long distance
    // between ticks. Even an idle loop therefore measures around 5 ms.
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
}

void StallMeter::restart()
{
    // Nothing is measured before this call: the clock and the ticker both start here.
    clock.start();
    last = 0;
    longest = 0;
    ticker.start();
}

qint64 StallMeter::longestMs()
{
    // Counts a stall that the event loop has not yet had a chance to report: with the last tick at
    // 100 ms and this call at 400, the result is at least 300.
    tick();
    return longest;
}

void StallMeter::tick()
{
    const qint64 now = clock.elapsed();
    longest = qMax(longest, now - last);
    last = now;
}

bool frameTimingChecked()
{
#ifdef SANITIZED_BUILD
    return false;
#else
    return true;
#endif
}

qint64 windowHoldBoundMs()
{
    constexpr qint64 plainBound = 250;
#ifdef SANITIZED_BUILD
    return 3 * plainBound;
#else
    return plainBound;
#endif
}

void addCodecRows()
{
#ifdef SANITIZED_BUILD
    const QStringList codecs{QStringLiteral("h264")};
#else
    const QStringList codecs{QStringLiteral("h264"), QStringLiteral("h265")};
#endif
    // QTest wants the column to exist before rows are added to it.
    QTest::addColumn<QString>("codec");
    for (const QString &codec : codecs)
        QTest::newRow(codec == QLatin1String("h265") ? "H.265" : "H.264") << codec;
}

std::shared_ptr<qint64> postProbe(QObject *receiver)
{
    // The result is shared with the queued call, so either side may let go first. It stays at -1
    // if the receiver is destroyed before its turn comes.
    auto handled = std::make_shared<qint64>(-1);
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, receiver, [handled, clock] { *handled = clock.elapsed(); });
    return handled;
}

// Call it before the first seek can go out, since the recorder sees only what passes after it is
// made. The pipeline must hold a glimagesink as a direct child. Each of the two waits has the full
// timeout, so the call may take twice as long.
bool waitUntilStarted(GstElement *pipeline, int timeout)
{
    if (!pipeline)
        return false;
    const GstElementPtr sink = findElement(pipeline, "glimagesink");
    const SeekRecorder firstSeek(sink.get());
    const FrameMeter frames(pipeline, sink.get());
    // The seek flushes the stream on its way, before the wait below sees it.
    return QTest::qWaitFor([&] { return !firstSeek.seeks().empty(); }, timeout)
        && QTest::qWaitFor([&] { return frames.framesSinceFlush() > 0; }, timeout);
}

GstState targetState(GstElement *pipeline)
{
    // State changes on other threads write the target under the same object lock.
    GST_OBJECT_LOCK(pipeline);
    const GstState target = GST_STATE_TARGET(pipeline);
    GST_OBJECT_UNLOCK(pipeline);
    return target;
}

ProgramRun runProgram(const QString &program, const QStringList &arguments)
{
    ChildProcess process;
    process.start(program, arguments);
    // Waits for at most 30 seconds. A program that is still running then is killed when the
    // process object goes out of scope.
    process.waitForFinished(30000);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}
