// Drives the real VideoPlayer window in this process, and the same element chain built by
// gst_parse_launch as the floor, with the same clocks and the same frame checks for both.
#include "inprocess.h"

#include "camerasrun.h"
#include "exportrun.h"
#include "stepbackrun.h"

#include "pipeline/decodeallframes.h"
#include "pipeline/latetolerance.h"
#include "pipeline/seekrebase.h"
#include "pipeline/sinkseek.h"
#include "player/videoplayer.h"
#include "testsupport.h"
#include "timeline/recordingtimeline.h"
#include "xwatch.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gst/video/videooverlay.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr gint64 second = GST_SECOND;
// The server's default start, 2025-12-15 09:00:00 UTC, in the player's clock.
constexpr gint64 archiveStart = 3974778000 * second;
// Half a GOP past a key frame, where a click on the timeline usually lands.
constexpr gint64 timelineTarget = archiveStart + 45500 * GST_MSECOND;
// Upper bound for one wait. Most measurements record -1 when it runs out, so a stalled step shows
// up in the results and doesn't hang the run.
constexpr int timeoutMs = 20000;
// Steps each way per run: more than a GOP of 30 frames.
constexpr int stepPresses = 40;

double msSince(int64_t start, int64_t end)
{
    return double(end - start) / 1e6;
}

// Buffers reaching the sink's pad: wall time and timestamp, and when the last flush ended, so
// that "the first frame from the new position" is the first buffer after a seek's flush.
class SinkLog
{
public:
    // Wall time is when the buffer reached the pad; pts is the buffer's own timestamp. Together
    // they give both latency and playback rate.
    struct Entry
    {
        int64_t wall;
        GstClockTime pts;
    };

    explicit SinkLog(GstElement *sink)
        : pad(gst_element_get_static_pad(sink, "sink"))
    {
        // Flush events have to be asked for by their own probe type, as the ordinary event types
        // leave them out. The callback holds its own shared reference to the state, so the state
        // lives as long as the probe needs it.
        probeId = addProbe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                           [state = state](GstPadProbeInfo *info) {
                               QMutexLocker lock(&state->mutex);
                               if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                                   const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
                                   state->last = pts;
                                   state->lastWall = nowNs();
                                   // Buffers still in flight from the old position arrive before
                                   // the flush ends, so they update the last-seen values but are
                                   // not entered.
                                   if (state->armed && state->flushed)
                                       state->entries.push_back({nowNs(), pts});
                               } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP
                                          && state->armed) {
                                   state->flushed = true;
                                   // A second flush starts the list afresh, so after two quick
                                   // seeks only buffers from the later one remain.
                                   state->entries.clear();
                               }
                               return GST_PAD_PROBE_OK;
                           });
    }
    ~SinkLog() { gst_pad_remove_probe(pad.get(), probeId); }

    // Call this before the action to be measured: a flush that ends before arming goes unseen, and
    // the wait would then run to its timeout.
    void arm()
    {
        QMutexLocker lock(&state->mutex);
        state->armed = true;
        state->flushed = false;
        state->entries.clear();
    }
    std::vector<Entry> entries() const
    {
        QMutexLocker lock(&state->mutex);
        return state->entries;
    }
    // Follows each buffer whether or not the log is armed, and is GST_CLOCK_TIME_NONE until the
    // first one.
    GstClockTime lastPts() const
    {
        QMutexLocker lock(&state->mutex);
        return state->last;
    }
    // Locked separately from lastPts(), so while the stream runs the two calls can describe
    // different buffers.
    int64_t lastWall() const
    {
        QMutexLocker lock(&state->mutex);
        return state->lastWall;
    }

private:
    // Written on the streaming thread by the probe and read on the test's thread, hence the mutex
    // around each access.
    struct State
    {
        QMutex mutex;
        bool armed = false;
        bool flushed = false;
        GstClockTime last = GST_CLOCK_TIME_NONE;
        int64_t lastWall = 0;
        std::vector<Entry> entries;
    };
    GstPadPtr pad;
    std::shared_ptr<State> state = std::make_shared<State>();
    gulong probeId;
};

// Time from the action until the first post-flush buffer; -1 when none came.
double waitFirstAfterFlush(const SinkLog &log, int64_t start, GstClockTime *pts = nullptr)
{
    if (!QTest::qWaitFor([&] { return !log.entries().empty(); }, timeoutMs))
        return -1;
    // Uses the wall time stored by the probe, so the polling interval of the wait adds nothing to
    // the result. On a timeout pts is left as it was.
    const SinkLog::Entry first = log.entries().front();
    if (pts)
        *pts = first.pts;
    return msSince(start, first.wall);
}

// Time from the action until frames arrive at the new rate: the first post-flush buffer from
// which the next half second of timestamps advances at the rate, within 10 %.
double waitRate(const SinkLog &log, int64_t start, double rate)
{
    // Nanoseconds, so half a second of wall time.
    const int64_t window = 500000000;
    double result = -1;
    (void)QTest::qWaitFor(
        [&] {
            const std::vector<SinkLog::Entry> entries = log.entries();
            for (size_t i = 0; i < entries.size(); ++i) {
                // Finds the first entry at least half a second after entry i. Timestamps that
                // advance 1.0 s over 0.5 s of wall time measure 2.0, and for a target of 2.0
                // anything from 1.8 to 2.2 passes.
                size_t j = i;
                while (j < entries.size() && entries[j].wall < entries[i].wall + window)
                    ++j;
                // Too little has been logged to judge entry i, and later entries have even less
                // after them, so wait for more buffers.
                if (j == entries.size())
                    return false;
                const double measured
                    = double(entries[j].pts - entries[i].pts) / double(entries[j].wall - entries[i].wall);
                if (std::abs(measured / rate - 1.0) <= 0.10) {
                    // The time runs to the entry where the steady stretch begins, not to the
                    // moment half a second later when it could be confirmed.
                    result = msSince(start, entries[i].wall);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return result;
}

// CPU of the whole process, test code included, as a share of one core: 3 CPU seconds over 6 s
// give 50. The divisor is the measured time, since the wait can run longer than asked.
double cpuPercentOver(double seconds)
{
    const double cpu0 = processCpuSeconds(getpid());
    const int64_t wall0 = nowNs();
    QTest::qWait(int(seconds * 1000));
    return 100.0 * (processCpuSeconds(getpid()) - cpu0) / (double(nowNs() - wall0) / 1e9);
}

// CPU over the window, with the frames drawn per second and the share dropped meanwhile.
double cpuAndFramesOver(double seconds, GstElement *sinkBin, std::vector<double> &drawnFps,
                        std::vector<double> &droppedPct)
{
    // The frame counters are read outside the CPU window, with a wall clock of their own, so that
    // the frame rate is divided by the span between its own two readings.
    const SinkFrames before = sinkFrames(sinkBin);
    const int64_t wall0 = nowNs();
    const double cpu = cpuPercentOver(seconds);
    const double wall = double(nowNs() - wall0) / 1e9;
    const SinkFrames after = sinkFrames(sinkBin);
    const double drawn = after.rendered - before.rendered, dropped = after.dropped - before.dropped;
    drawnFps.push_back(drawn / wall);
    droppedPct.push_back(drawn + dropped > 0 ? 100.0 * dropped / (drawn + dropped) : -1);
    return cpu;
}

// Frames drawn per second, and frames dropped as late, over the 3 s after the first frame that
// an action sent to the sink; the meter was attached before the action.
void framesAfterAction(FrameMeter &meter, std::vector<double> &drawnFps, std::vector<double> &dropped)
{
    // Waits for the action's first frame before restarting the meter, which keeps the seek's
    // latency out of the 3 s window. If no frame comes, both lists get -1 and so stay the same
    // length. Dropped is a plain count here, not a percentage.
    if (!QTest::qWaitFor([&] { return meter.framesSinceFlush() > 0; }, timeoutMs)) {
        drawnFps.push_back(-1);
        dropped.push_back(-1);
        return;
    }
    meter.restart();
    QTest::qWait(3000);
    const FrameMeter::Window window = meter.window();
    drawnFps.push_back(window.renderedPerSecond());
    dropped.push_back(window.dropped);
}

// Press → the frame after (later) or before the one shown reaches the sink, press after press.
void timeSteps(QPushButton *button, const SinkLog &log, bool later, int presses, std::vector<double> &waits)
{
    for (int press = 0; press < presses; ++press) {
        // Read before the click, or a fast step could already be counted as the starting frame.
        const GstClockTime before = log.lastPts();
        const int64_t start = nowNs();
        QTest::mouseClick(button, Qt::LeftButton);
        const bool moved = QTest::qWaitFor(
            [&] {
                const GstClockTime now = log.lastPts();
                // The "no timestamp" value is the largest 64-bit number and would pass as later
                // than any frame, so it is ruled out first.
                return GST_CLOCK_TIME_IS_VALID(now) && (later ? now > before : now < before);
            },
            timeoutMs);
        waits.push_back(moved ? msSince(start, log.lastWall()) : -1);
        // Later presses would each wait out the timeout as well, so a call ends at its first
        // failure and adds at most one -1.
        if (!moved)
            return;
    }
}

// The floor of a step: a frame already decoded, handed to the sink, until the sink has taken it
// (glimagesink draws on its GL thread). The stream waits meanwhile before the sink.
void timeRedraws(GstElement *sink, GstElement *overlay, int times, std::vector<double> &durations)
{
    const GstPadPtr held(gst_element_get_static_pad(overlay, "src"));
    // A blocking probe without a callback holds the pad until it is removed, so no streamed buffer
    // competes with the ones pushed by hand below.
    const gulong block = gst_pad_add_probe(held.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
    // Without this the sink would compare the old timestamp with the clock, and then wait or drop
    // the frame. It is not switched back, so this measurement belongs at the end of a pipeline's
    // use.
    g_object_set(sink, "sync", FALSE, nullptr);
    GstSample *sample = nullptr;
    // The getter hands over a reference, which the smart pointer then owns. With no sample the
    // loop doesn't run and nothing is recorded.
    g_object_get(sink, "last-sample", &sample, nullptr);
    const GstSamplePtr last(sample);
    const GstPadPtr input(gst_element_get_static_pad(sink, "sink"));
    for (int time = 0; time < times && last; ++time) {
        const int64_t start = nowNs();
        // Pushing a buffer into a pad gives away one reference, so each round takes a new one and
        // the sample keeps its own.
        const GstFlowReturn flow = gst_pad_chain(input.get(), gst_buffer_ref(gst_sample_get_buffer(last.get())));
        durations.push_back(flow == GST_FLOW_OK ? msSince(start, nowNs()) : -1);
    }
    gst_pad_remove_probe(held.get(), block);
}

// The label's number is in nanoseconds on the same clock as archiveStart. Text without the prefix
// gives -1 and a number that can't be parsed gives 0; both lie below archiveStart, so waits for a
// position simply go on.
gint64 labelPosition(const QLabel *label)
{
    const QString prefix = QStringLiteral("Position: ");
    return label->text().startsWith(prefix) ? label->text().mid(prefix.size()).toLongLong() : -1;
}

// Positions count nanoseconds from 1900 in UTC, and anything below a millisecond is cut off. For
// archiveStart plus 30 s the keys typed are 15/122025090030000.
QString typedDateTime(gint64 position)
{
    const QDateTime epoch(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC);
    return epoch.addMSecs(position / 1000000).toString(QStringLiteral("dd/MMyyyyHHmmsszzz"));
}

// Goes through the popup and the Return key as a user would, so that the box also emits the
// signals it reserves for a user's choice, which setting the index from code would not.
void chooseFrameMode(QComboBox *box, const QString &mode)
{
    box->showPopup();
    QAbstractItemView *list = box->view();
    list->setCurrentIndex(list->model()->index(box->findText(mode), 0));
    QTest::keyClick(list, Qt::Key_Return);
}

// Position label updates: intervals between ticks of the window's own 100 ms timer that
// changed the label.
struct Cadence
{
    std::vector<double> intervalsMs;
    // Zero means that no change has been seen yet, so the first change only sets the starting
    // point and adds no interval.
    int64_t lastTick = 0;
    QString lastText;
};

// Filled by both the player and the floor, so the two outputs share their keys and can be compared
// directly. The player leaves redraw empty; the floor leaves steps and cadence empty. The lists
// grow across runs, with -1 for a wait that timed out.
struct Results
{
    std::vector<double> firstFrame, seekJump, seekAbsolute, seekTimeline, rateChange, cpu1x, cpu8xIntra, rate8xIntra;
    std::vector<double> drawnFps1x, droppedPct1x;
    std::vector<double> drawnAfterJump, droppedAfterJump, drawnAfterTyped, droppedAfterTyped, drawnAfterSpeed,
        droppedAfterSpeed;
    std::vector<double> stepForward, stepBackward, redraw;
    std::vector<double> cadence;
    long peakRss = 0;
    QJsonObject extra;

    QJsonObject json() const
    {
        QJsonObject object = extra;
        object["first_frame_ms"] = toJson(firstFrame);
        object["seek_jump_ms"] = toJson(seekJump);
        object["seek_absolute_ms"] = toJson(seekAbsolute);
        object["seek_timeline_ms"] = toJson(seekTimeline);
        object["rate_change_ms"] = toJson(rateChange);
        object["cpu_1x_pct"] = toJson(cpu1x);
        object["drawn_fps_1x"] = toJson(drawnFps1x);
        object["dropped_pct_1x"] = toJson(droppedPct1x);
        object["drawn_fps_after_jump"] = toJson(drawnAfterJump);
        object["dropped_after_jump"] = toJson(droppedAfterJump);
        object["drawn_fps_after_typed"] = toJson(drawnAfterTyped);
        object["dropped_after_typed"] = toJson(droppedAfterTyped);
        object["drawn_fps_after_speed"] = toJson(drawnAfterSpeed);
        object["dropped_after_speed"] = toJson(droppedAfterSpeed);
        object["step_forward_ms"] = toJson(stepForward);
        object["step_backward_ms"] = toJson(stepBackward);
        object["redraw_ms"] = toJson(redraw);
        object["cpu_8x_intra_pct"] = toJson(cpu8xIntra);
        object["rate_8x_intra"] = toJson(rate8xIntra);
        object["cadence_ms"] = toJson(cadence);
        object["peak_rss_kib"] = double(peakRss);
        return object;
    }
};

// One pass through a fresh window, in a fixed order: first frame, steady 1x, three kinds of seek,
// speed change, frame steps, then "Intra" after a restart. Steady playback is measured before any
// seek disturbs it. Giving up early leaves only the first-frame entry for that run.
void playerRun(const QString &url, double cpuSeconds, Results &results, bool verbose)
{
    VideoPlayer player;
    showWithUrl(player, url);
    PlayerControls controls(player);
    auto position = [&] { return labelPosition(controls.positionLabel); };

    {
        FrameWatcher watcher(controls.videoWidget->winId(),
                             {0, 0, controls.videoWidget->width(), controls.videoWidget->height()});
        QTest::qWait(50); // the watcher has seen the empty widget
        const int64_t start = nowNs();
        QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
        const bool seen = QTest::qWaitFor([&] { return watcher.done(); }, timeoutMs);
        results.firstFrame.push_back(seen ? msSince(start, watcher.frameTime()) : -1);
    }
    // Lets 1.5 s of video pass, so that start-up work stays out of the CPU figure.
    if (!QTest::qWaitFor([&] { return position() >= archiveStart + 1500 * GST_MSECOND; }, timeoutMs)) {
        std::fprintf(stderr, "player: no position\n");
        return;
    }
    // CPU at 1x on the fresh stream, with the position label's cadence.
    Cadence cadence;
    auto *timer = player.findChild<QTimer *>();
    // The handler refers to locals of this function, so it is disconnected as soon as the CPU
    // window closes.
    const QMetaObject::Connection tick = QObject::connect(timer, &QTimer::timeout, [&] {
        const int64_t now = nowNs();
        const QString text = controls.positionLabel->text();
        if (cadence.lastTick && text != cadence.lastText)
            cadence.intervalsMs.push_back(msSince(cadence.lastTick, now));
        // The mark moves only when the text changes, so a tick without a change lengthens the next
        // interval: changes at 0, 100 and 300 ms give 100 and 200.
        if (text != cadence.lastText) {
            cadence.lastTick = now;
            cadence.lastText = text;
        }
    });
    const GstElementPtr sink = findElement(player.currentPipeline(), "glimagesink");
    results.cpu1x.push_back(cpuAndFramesOver(cpuSeconds, sink.get(), results.drawnFps1x, results.droppedPct1x));
    QObject::disconnect(tick);
    results.cadence.insert(results.cadence.end(), cadence.intervalsMs.begin(), cadence.intervalsMs.end());

    // Both probes are attached only after the steady measurement, so their cost is not part of its
    // CPU figure.
    SinkLog log(sink.get());
    auto meter = std::make_unique<FrameMeter>(player.currentPipeline(), sink.get());

    // "+ 10s"
    const gint64 before = position();
    // Arm, then take the time, then act: this order catches the action's flush and leaves the
    // arming out of the latency. The measurements below keep to it.
    log.arm();
    int64_t start = nowNs();
    QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
    GstClockTime landed = 0;
    results.seekJump.push_back(waitFirstAfterFlush(log, start, &landed));
    if (verbose)
        std::fprintf(stderr, "jump from %.3f landed %.3f\n", double(before - archiveStart) / 1e9,
                     double(gint64(landed) - archiveStart) / 1e9);
    framesAfterAction(*meter, results.drawnAfterJump, results.droppedAfterJump);

    // A typed date and time, then Return.
    QDateTimeEdit *edit = controls.positionEdit;
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    // Selects the old text so that the typed keys replace it.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, typedDateTime(archiveStart + 30 * second));
    // Armed after the typing, so the time covers the seek from Return and not the keystrokes.
    log.arm();
    start = nowNs();
    QTest::keyClick(edit, Qt::Key_Return);
    results.seekAbsolute.push_back(waitFirstAfterFlush(log, start, &landed));
    if (verbose)
        std::fprintf(stderr, "absolute landed %.3f\n", double(gint64(landed) - archiveStart) / 1e9);
    framesAfterAction(*meter, results.drawnAfterTyped, results.droppedAfterTyped);
    // Leaving the field seeks once more (it reports editing finished on focus loss); that
    // second seek is let settle here, away from the measured ones.
    controls.playPauseButton->setFocus();
    QTest::qWait(1500);

    // A click on the timeline.
    if (auto *timeline = player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
        timeline && timeline->extent()) {
        // A pixel stands for a span of time, so the click can miss the target by a little; the
        // verbose line prints the time at that pixel for comparison.
        const int x = timeline->xOf(timelineTarget);
        log.arm();
        start = nowNs();
        QTest::mouseClick(timeline, Qt::LeftButton, {}, QPoint(x, timeline->height() / 2));
        results.seekTimeline.push_back(waitFirstAfterFlush(log, start, &landed));
        if (verbose)
            std::fprintf(stderr, "timeline click at %.3f landed %.3f\n",
                         double(timeline->timeAt(x) - archiveStart) / 1e9, double(gint64(landed) - archiveStart) / 1e9);
    } else {
        std::fprintf(stderr, "player: no timeline with an extent to click\n");
    }

    // Speed 2.0, as the spin box emits it.
    log.arm();
    start = nowNs();
    controls.speedBox->setValue(2.0);
    results.rateChange.push_back(waitRate(log, start, 2.0));
    framesAfterAction(*meter, results.drawnAfterSpeed, results.droppedAfterSpeed);
    // Back to 1x, with time to settle, before the frame steps begin.
    controls.speedBox->setValue(1.0);
    QTest::qWait(1500);
    meter.reset();

    // Frame steps from paused, forward and then back across key frames.
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // Frames must have stopped arriving before the steps are timed, because timeSteps would take
    // one that is still playing for the result of a press.
    QTest::qWait(1000);
    timeSteps(controls.nextFrameButton, log, true, stepPresses, results.stepForward);
    // Starts where the forward steps ended and retraces them; 40 steps with a key frame every 30
    // frames cross at least one.
    timeSteps(controls.previousFrameButton, log, false, stepPresses, results.stepBackward);

    // "Intra" at 8x, from a fresh start.
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    // Mode and speed are set while stopped, so playback starts with both and no change of rate
    // falls into the measurement.
    chooseFrameMode(controls.frameModeBox, QStringLiteral("Intra"));
    controls.speedBox->setValue(8.0);
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return position() >= archiveStart; }, timeoutMs);
    QTest::qWait(1500);
    const gint64 from = position();
    const int64_t wall0 = nowNs();
    results.cpu8xIntra.push_back(cpuPercentOver(cpuSeconds));
    // Stream time over wall time, both in nanoseconds: 48 s of video in 6 s gives 8.0.
    results.rate8xIntra.push_back(double(position() - from) / double(nowNs() - wall0));
}

// The highest speed at which the label keeps pace within 5 %, per frame mode.
QJsonObject speedCeilings(const QString &url, const QList<double> &speeds)
{
    QJsonObject ceilings;
    for (const QString &mode : {QStringLiteral("All"), QStringLiteral("Predicted"), QStringLiteral("Intra")}) {
        QJsonObject measured;
        double ceiling = 0;
        for (double speed : speeds) {
            // A new window for each speed, so nothing carries over from the one before.
            VideoPlayer player;
            player.show();
            setPlayerUrl(player, url);
            PlayerControls controls(player);
            (void)QTest::qWaitForWindowExposed(&player);
            chooseFrameMode(controls.frameModeBox, mode);
            controls.speedBox->setValue(speed);
            QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
            auto position = [&] { return labelPosition(controls.positionLabel); };
            // Stays 0 if playback never starts, which fails the 5 % test below and is reported as
            // such.
            double rate = 0;
            if (QTest::qWaitFor([&] { return position() >= archiveStart; }, timeoutMs)) {
                QTest::qWait(1000);
                const gint64 from = position();
                const int64_t wall0 = nowNs();
                QTest::qWait(2000);
                rate = double(position() - from) / double(nowNs() - wall0);
            }
            measured[QString::number(speed)] = rate;
            // At 16x a measured 15.3 is 4.4 % off and passes, while 15.0 is 6.3 % off and fails.
            // The highest passing speed counts even if a lower one failed, and 0 means that none
            // passed.
            if (std::abs(rate / speed - 1.0) <= 0.05)
                ceiling = std::max(ceiling, speed);
            std::fprintf(stderr, "ceiling %s %gx: %.2f\n", qPrintable(mode), speed, rate);
        }
        ceilings[mode] = QJsonObject{{"ceiling", ceiling}, {"rates", measured}};
    }
    return ceilings;
}

// The floor: the player's chain, by gst_parse_launch, into a native window of the player's
// video size, with the player's seek flags, and the player's two probes: without them the floor
// drops the frames after a seek into a GOP as late, and skips a third of them in "All".
const char *floorChain
    = "rtspsrc location=%s onvif-mode=true protocols=tcp latency=300 buffer-mode=none "
      "! rtponvifparse "
      "! rtph264depay ! avdec_h264 name=decoder ! queue2 max-size-bytes=40000000 ! videoconvert "
      "! video/x-raw,format=RGBA ! timeoverlay name=overlay font-desc=\"Sans, 24\" ! glimagesink name=sink";

// Takes the same measurements as playerRun on the bare chain, with direct seeks in place of
// clicks. It has no label to read, so positions come from the timestamps that reach the sink.
void floorRun(const QString &url, QSize videoSize, double cpuSeconds, Results &results)
{
    // Declared before the pipeline, so it is destroyed after it and the sink never outlives the
    // window it draws into.
    QWidget window;
    window.setAttribute(Qt::WA_NativeWindow);
    window.setAutoFillBackground(true);
    window.resize(videoSize);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    QTest::qWait(300);

    GstElementPtr pipeline;
    GstElementPtr sink;
    {
        FrameWatcher watcher(window.winId(), {0, 0, videoSize.width(), videoSize.height()});
        QTest::qWait(50);
        // The clock starts before the chain is built, so building it, connecting and decoding all
        // count towards the first frame.
        const int64_t start = nowNs();
        GError *error = nullptr;
        pipeline.reset(gst_parse_launch(qPrintable(QString::asprintf(floorChain, qPrintable(url))), &error));
        if (!pipeline) {
            std::fprintf(stderr, "floor: %s\n", error ? error->message : "no pipeline");
            return;
        }
        gst_object_ref_sink(pipeline.get()); // parse_launch hands out a floating reference
        sink.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
        const GstElementPtr decoder(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoder"));
        const GstElementPtr overlay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "overlay"));
        const GstPadPtr overlayOutput(gst_element_get_static_pad(overlay.get(), "src"));
        // The helpers go in before the pipeline starts, so that they see the stream from its first
        // buffer.
        decodeEveryFrame(decoder.get());
        rebaseLateStartsAfterSeeks(sink.get(), overlayOutput.get());
        tolerateBriefLateness(sink.get(), overlayOutput.get());
        // Set before the state change, because a sink without a handle opens a window of its own.
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink.get()), window.winId());
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        const bool seen = QTest::qWaitFor([&] { return watcher.done(); }, timeoutMs);
        results.firstFrame.push_back(seen ? msSince(start, watcher.frameTime()) : -1);
    }
    SinkLog log(sink.get());
    (void)QTest::qWaitFor(
        [&] {
            return log.lastPts() != GST_CLOCK_TIME_NONE && gint64(log.lastPts()) > archiveStart + 1500 * GST_MSECOND;
        },
        timeoutMs);

    results.cpu1x.push_back(cpuAndFramesOver(cpuSeconds, sink.get(), results.drawnFps1x, results.droppedPct1x));

    // The player's flags in "All".
    const auto flags = GstSeekFlags(GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // As the player seeks: with the pipeline's state lock, which a latency message posted during the
    // seek otherwise waits for on this thread while the seek waits for it too.
    auto seek = [&](double rate, GstSeekFlags seekFlags, gint64 target) {
        seekThroughSink(pipeline.get(), sink.get(),
                        {rate, seekFlags, GST_SEEK_TYPE_SET, target, GST_SEEK_TYPE_NONE, 0});
    };
    auto meter = std::make_unique<FrameMeter>(pipeline.get(), sink.get());

    log.arm();
    int64_t start = nowNs();
    // Ten seconds on from the last frame that reached the sink, matching the player's button.
    seek(1.0, flags, gint64(log.lastPts()) + 10 * second);
    results.seekJump.push_back(waitFirstAfterFlush(log, start));
    framesAfterAction(*meter, results.drawnAfterJump, results.droppedAfterJump);

    log.arm();
    start = nowNs();
    seek(1.0, flags, archiveStart + 30 * second);
    results.seekAbsolute.push_back(waitFirstAfterFlush(log, start));
    framesAfterAction(*meter, results.drawnAfterTyped, results.droppedAfterTyped);

    log.arm();
    start = nowNs();
    seek(1.0, flags, timelineTarget);
    results.seekTimeline.push_back(waitFirstAfterFlush(log, start));

    log.arm();
    start = nowNs();
    // A rate can only be changed here by seeking, so the target is the current frame and playback
    // goes on from there.
    seek(2.0, flags, gint64(log.lastPts()));
    results.rateChange.push_back(waitRate(log, start, 2.0));
    framesAfterAction(*meter, results.drawnAfterSpeed, results.droppedAfterSpeed);
    seek(1.0, flags, gint64(log.lastPts()));
    QTest::qWait(1500);
    meter.reset();

    seek(8.0, GstSeekFlags(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
         archiveStart + 2 * second);
    QTest::qWait(1500);
    const gint64 from = gint64(log.lastPts());
    const int64_t wall0 = nowNs();
    results.cpu8xIntra.push_back(cpuPercentOver(cpuSeconds));
    results.rate8xIntra.push_back(double(gint64(log.lastPts()) - from) / double(nowNs() - wall0));

    const GstElementPtr overlay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "overlay"));
    // Comes last because it leaves the sink running without clock sync.
    timeRedraws(sink.get(), overlay.get(), stepPresses, results.redraw);

    // Gives a state change still in progress up to 2 s to finish. The pipeline must then be in the
    // NULL state before its last reference goes.
    gst_element_get_state(pipeline.get(), nullptr, nullptr, 2 * GST_SECOND);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

} // namespace

void showWithUrl(VideoPlayer &player, const QString &url)
{
    player.show();
    setPlayerUrl(player, url);
    player.activateWindow();
    (void)QTest::qWaitForWindowExposed(&player);
    QTest::qWait(300);
}

QJsonArray toJson(const std::vector<double> &values)
{
    QJsonArray array;
    for (double v : values)
        array.append(v);
    return array;
}

// glimagesink is a bin around the element that really draws, and the counters belong to that inner
// element. They are running totals, so callers subtract two readings. If the inner sink or its
// statistics can't be had, the defaults come back.
SinkFrames sinkFrames(GstElement *sinkBin)
{
    SinkFrames frames;
    GstElement *inner = nullptr;
    g_object_get(sinkBin, "sink", &inner, nullptr);
    const GstElementPtr sink(inner);
    if (!sink)
        return frames;
    GstStructure *stats = nullptr;
    g_object_get(sink.get(), "stats", &stats, nullptr);
    if (!stats)
        return frames;
    guint64 rendered = 0, dropped = 0;
    gst_structure_get_uint64(stats, "rendered", &rendered);
    gst_structure_get_uint64(stats, "dropped", &dropped);
    // The property getter returns a copy that the caller has to free.
    gst_structure_free(stats);
    frames.rendered = double(rendered);
    frames.dropped = double(dropped);
    return frames;
}

// Picks the measurement from the first argument and prints one line of JSON on stdout. Progress
// goes to stderr, so a calling script can parse stdout as it is. An unknown mode prints the usage
// and returns 2 with no JSON.
int runInProcess(int argc, char **argv)
{
    QApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    // The value is the argument right after the name. A name given last yields an empty string,
    // not the fallback, and that converts to 0 where a number is expected.
    auto option = [&](const QString &name, const QString &fallback) {
        const int at = args.indexOf(name);
        return at >= 0 ? args.value(at + 1) : fallback;
    };
    const QString url = option("--url", QString());
    const int runs = option("--runs", "10").toInt();
    const double cpuSeconds = option("--cpu", "6").toDouble();
    const bool verbose = args.contains("--verbose");

    QJsonObject out;
    if (mode == "layout") {
        VideoPlayer player;
        player.show();
        (void)QTest::qWaitForWindowExposed(&player);
        QTest::qWait(200);
        PlayerControls controls(player);
        // Mapped to the window's own coordinates, so an outside tool can add the window's position
        // on screen to find the button.
        const QPoint play = controls.playPauseButton->mapTo(&player, controls.playPauseButton->rect().center());
        const QPoint video = controls.videoWidget->mapTo(&player, QPoint(0, 0));
        out["play"] = QJsonArray{play.x(), play.y()};
        out["video"] = QJsonArray{video.x(), video.y(), controls.videoWidget->width(), controls.videoWidget->height()};
        out["window"] = QJsonArray{player.width(), player.height()};
    } else if (mode == "player") {
        Results results;
        for (int run = 0; run < runs; ++run) {
            playerRun(url, cpuSeconds, results, verbose);
            QTest::qWait(300);
            std::fprintf(stderr, "player run %d done\n", run + 1);
        }
        // Read once after all the runs and before the speed ceilings, so it is the peak over the
        // runs together and leaves the ceilings' memory out.
        results.peakRss = peakRssKib(getpid());
        out = results.json();
        if (args.contains("--ceilings"))
            out["ceilings"] = speedCeilings(url, {1, 2, 4, 8, 16, 32});
    } else if (mode == "floor") {
        const QStringList size = option("--video-size", "640x360").split('x');
        Results results;
        for (int run = 0; run < runs; ++run) {
            floorRun(url, QSize(size.value(0).toInt(), size.value(1).toInt()), cpuSeconds, results);
            QTest::qWait(300);
            std::fprintf(stderr, "floor run %d done\n", run + 1);
        }
        results.peakRss = peakRssKib(getpid());
        out = results.json();
    } else if (mode == "export") {
        out = exportRuns(url, runs, option("--clip", "30").toInt());
    } else if (mode == "cameras") {
        out = cameraRuns(url, option("--cameras", "4").toInt(), runs, cpuSeconds);
    } else if (mode == "stepback") {
        out = stepBackRuns(url, runs);
    } else {
        std::fprintf(stderr, "usage: bench-harness layout|player|floor|export|cameras|stepback|launch ...\n");
        return 2;
    }
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}
