#include "cadence.h"

#include "usersession.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// A thread that wakes every 2 ms and keeps the longest time it was kept from running. Beside a
// build on two cores that stays under 15 ms; far longer means that the whole machine stopped, and
// no player draws while it does.
class MachineStalls
{
public:
    MachineStalls()
        : thread([this] {
            constexpr gint64 nap = 2000;
            while (!stopped) {
                const gint64 start = g_get_monotonic_time();
                g_usleep(nap);
                longestUs = std::max<gint64>(longestUs, g_get_monotonic_time() - start - nap);
            }
        })
    {
    }
    ~MachineStalls()
    {
        stopped = true;
        thread.join();
    }
    MachineStalls(const MachineStalls &) = delete;
    MachineStalls &operator=(const MachineStalls &) = delete;

    int longestMs() const { return int(longestUs / 1000); }

private:
    std::atomic<bool> stopped{false};
    std::atomic<gint64> longestUs{0};
    std::thread thread;
};

constexpr int machineStallMs = 40;

// How long this process's threads have waited, ready to run, for a processor (the kernel's
// schedstat), summed over the threads alive now: what other work on the machine took from it.
gint64 waitedForProcessorNs()
{
    gint64 waited = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (stat.open(QIODevice::ReadOnly))
            waited += stat.readAll().split(' ').value(1).toLongLong();
    }
    return waited;
}

QString windowFault(FrameMeter &meter, const Cadence &expected)
{
    constexpr double settling = 0.5;
    meter.restart();
    if (!QTest::qWaitFor([&] { return meter.window().seconds >= settling; }, userTimeout))
        return QStringLiteral("the window never closed");
    const FrameMeter::Window settled = meter.window();
    // Long enough for four gaps at the widest.
    const double seconds = settling + std::max(2.0, 4.0 * double(expected.widestGap) / GST_SECOND);
    if (!QTest::qWaitFor([&] { return meter.window().seconds >= seconds; }, userTimeout))
        return QStringLiteral("the window never closed");
    const FrameMeter::Window window = meter.window();
    const double rate = double(window.rendered - settled.rendered) / (window.seconds - settled.seconds);
    // The rate varies with how the server paces its first seconds; dropped frames and wide gaps
    // are what show frames lost, and they are held strictly.
    // Fewer than this and the picture no longer looks like moving video.
    constexpr double movingPicture = 15;
    const bool holds = expected.machineBound ? rate >= movingPicture
                                             : qAbs(rate - expected.framesPerSecond) <= expected.framesPerSecond * 0.3
            && window.dropped == 0 && window.qosMessages == 0 && window.largestGap() <= expected.widestGap * 3 / 2;
    if (holds)
        return {};
    return QStringLiteral("wanted %1/s with gaps up to %2 ms; %3/s once settled; from the first frame: %4")
        .arg(expected.framesPerSecond)
        .arg(double(expected.widestGap) / 1e6, 0, 'f', 1)
        .arg(rate, 0, 'f', 1)
        .arg(window.describe());
}

} // namespace

QString cadenceFault(FrameMeter &meter, int framesBefore, const Cadence &expected)
{
    if (!QTest::qWaitFor([&] { return meter.framesSinceFlush() > 0 && meter.framesSeen() > framesBefore; },
                         userTimeout))
        return QStringLiteral("no new frame reached the sink");
    if (!frameTimingChecked())
        return {};
    // A window in which the machine itself stopped measures the machine: it is measured once more.
    for (int attempt = 1;; ++attempt) {
        const MachineStalls stalls;
        const gint64 waitedBefore = waitedForProcessorNs();
        const QString fault = windowFault(meter, expected);
        if (fault.isEmpty())
            return {};
        if (stalls.longestMs() < machineStallMs || attempt == 2)
            return QStringLiteral("%1; the machine stalled for up to %2 ms; the test's threads waited %3 ms for a "
                                  "processor")
                .arg(fault)
                .arg(stalls.longestMs())
                .arg(std::max<gint64>(0, waitedForProcessorNs() - waitedBefore) / 1000000);
        qInfo("The machine stalled for %d ms while the picture was measured: measuring again", stalls.longestMs());
    }
}
