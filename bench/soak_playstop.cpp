// Plays and stops the real player window many times against a loopback replay-server and
// checks that memory, file descriptors and threads do not grow once warmed up.

#include "pipeline/gsthandles.h"
#include "pipeline/streamclock.h"
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <optional>

namespace {

constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 20;
constexpr qint64 kMaxRssGrowthKiB = 5 * 1024;
constexpr int kFrameTimeoutMs = 20000;
constexpr int kReleaseTimeoutMs = 10000;
// GStreamer and GLib keep idle pool threads for a while before they exit.
constexpr int kSettleTimeoutMs = 30000;
constexpr int kSteadyMs = 1500;

const char *const kRecordingStart = "2025-12-15T09:00:00Z";
constexpr int kRecordingSeconds = 30;

struct Figures
{
    qint64 rssKiB = 0;
    int fds = 0;
    int threads = 0;
};

qint64 rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

int entries(const char *path)
{
    return int(
        QDir(QString::fromLatin1(path)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

Figures sample()
{
    return {rssKiB(), entries("/proc/self/fd"), entries("/proc/self/task")};
}

// Runs the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(10);
    }
    return true;
}

// Waits until the fd and thread counts have stayed unchanged for a while.
Figures settle()
{
    Figures last = sample();
    QElapsedTimer steady;
    steady.start();
    waitFor(
        [&] {
            const Figures now = sample();
            if (now.fds != last.fds || now.threads != last.threads)
                steady.restart();
            last = now;
            return steady.elapsed() >= kSteadyMs;
        },
        kSettleTimeoutMs);
    return sample();
}

std::optional<gint64> labelPosition(const QLabel *label)
{
    static const QRegularExpression pattern(QStringLiteral("^Position: (\\d+)$"));
    const auto match = pattern.match(label->text());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

bool drewFrame(GstElement *pipeline)
{
    if (!pipeline)
        return false;
    const GstIteratorPtr iterator(gst_bin_iterate_sinks(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    bool drawn = false;
    while (!drawn && gst_iterator_next(iterator.get(), &item) == GST_ITERATOR_OK) {
        GstSample *lastSample = nullptr;
        g_object_get(g_value_get_object(&item), "last-sample", &lastSample, nullptr);
        if (lastSample) {
            drawn = true;
            gst_sample_unref(lastSample);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return drawn;
}

void printRow(const char *when, const Figures &figures)
{
    std::printf("%-14s %10lld %6d %8d\n", when, static_cast<long long>(figures.rssKiB), figures.fds, figures.threads);
    std::fflush(stdout);
}

void quietPrint(const gchar *) { }

} // namespace

int main(int argc, char *argv[])
{
    // Streaming threads come and go with every pipeline, and glibc keeps what each freed in
    // arenas of its own: RSS then wanders by tens of MB without any leak. One arena keeps
    // RSS close to the memory in use. Set before any thread exists.
    mallopt(M_ARENA_MAX, 1);
    QApplication app(argc, argv);
    // The player logs every step; a few thousand lines would hide the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    g_set_print_handler(quietPrint);

    int cycles = kCycles;
    if (argc > 1)
        cycles = std::max(kWarmUpCycles + 1, std::atoi(argv[1]));

    ServerProcess server({QStringLiteral("--start"), QString::fromLatin1(kRecordingStart), QStringLiteral("--duration"),
                          QString::number(kRecordingSeconds)});
    if (!server.isRunning()) {
        std::fprintf(stderr, "soak: replay-server did not start\n");
        return EXIT_FAILURE;
    }

    const gint64 timelineStart
        = *streamClockFromDateTime(QDateTime::fromString(QString::fromLatin1(kRecordingStart), Qt::ISODate));
    const gint64 timelineEnd = timelineStart + gint64(kRecordingSeconds) * GST_SECOND;

    VideoPlayer player;
    player.show();
    if (!QTest::qWaitForWindowExposed(&player)) {
        std::fprintf(stderr, "soak: the window was never exposed\n");
        return EXIT_FAILURE;
    }
    const PlayerControls controls(player);
    QPushButton *stopButton = controls.stopButton;
    QPushButton *playButton = controls.playPauseButton;
    QLabel *positionLabel = controls.positionLabel;
    setPlayerUrl(player, server.url());

    std::printf("soak: %d play/stop cycles against %s\n", cycles, qPrintable(server.url()));
    std::printf("%-14s %10s %6s %8s\n", "when", "RSS(KiB)", "fds", "threads");
    const Figures atStart = sample();
    printRow("start", atStart);

    Figures afterWarmUp;
    QElapsedTimer clock;
    clock.start();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const QString before = positionLabel->text();
        QTest::mouseClick(playButton, Qt::LeftButton);
        GstElement *pipeline = player.currentPipeline();
        // A fresh position on the recording's timeline, and a frame the sink has drawn.
        const bool shown = waitFor(
            [&] {
                const auto position = labelPosition(positionLabel);
                return positionLabel->text() != before && position && *position >= timelineStart
                    && *position <= timelineEnd && drewFrame(pipeline);
            },
            kFrameTimeoutMs);
        if (!shown) {
            std::fprintf(stderr, "soak: cycle %d: no frame or position within %d ms (label '%s')\n", cycle,
                         kFrameTimeoutMs, qPrintable(positionLabel->text()));
            return EXIT_FAILURE;
        }

        // Released means finalized: no element, bus message or thread still holds the pipeline.
        gpointer watched = pipeline;
        g_object_add_weak_pointer(G_OBJECT(pipeline), &watched);
        QTest::mouseClick(stopButton, Qt::LeftButton);
        const bool released = waitFor([&] { return !player.currentPipeline() && !watched; }, kReleaseTimeoutMs);
        if (!released) {
            if (watched)
                g_object_remove_weak_pointer(G_OBJECT(watched), &watched);
            std::fprintf(stderr, "soak: cycle %d: pipeline not released within %d ms\n", cycle, kReleaseTimeoutMs);
            return EXIT_FAILURE;
        }
        server.dropRequests();

        if (cycle == kWarmUpCycles) {
            afterWarmUp = settle();
            printRow("after warm-up", afterWarmUp);
        } else if (cycle % 20 == 0) {
            const Figures now = sample();
            std::printf("  cycle %3d, %.1f s: %lld KiB, %d fds, %d threads\n", cycle, clock.elapsed() / 1000.0,
                        static_cast<long long>(now.rssKiB), now.fds, now.threads);
            std::fflush(stdout);
        }
    }

    // Idle pool threads may need a while to exit; wait for them, within bounds.
    waitFor(
        [&] {
            const Figures now = sample();
            return now.fds <= afterWarmUp.fds && now.threads <= afterWarmUp.threads;
        },
        kSettleTimeoutMs);
    const Figures atEnd = settle();
    printRow("end", atEnd);

    const qint64 growth = atEnd.rssKiB - afterWarmUp.rssKiB;
    std::printf("cycles: %d in %.1f s; RSS growth after warm-up: %lld KiB (limit %lld KiB)\n", cycles,
                clock.elapsed() / 1000.0, static_cast<long long>(growth), static_cast<long long>(kMaxRssGrowthKiB));
    bool failed = false;
    if (growth >= kMaxRssGrowthKiB) {
        std::printf("FAIL: RSS grew by %lld KiB after warm-up\n", static_cast<long long>(growth));
        failed = true;
    }
    if (atEnd.fds > afterWarmUp.fds) {
        std::printf("FAIL: %d file descriptors open, %d after warm-up\n", atEnd.fds, afterWarmUp.fds);
        failed = true;
    }
    if (atEnd.threads > afterWarmUp.threads) {
        std::printf("FAIL: %d threads, %d after warm-up\n", atEnd.threads, afterWarmUp.threads);
        failed = true;
    }
    std::printf(failed ? "soak: FAILED\n" : "soak: passed\n");
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
