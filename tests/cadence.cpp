#include "cadence.h"

#include "usersession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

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

// Processor time that other processes took, against what the machine had: a build beside the
// tests takes most of it, and a player then falls behind for moments that no user of an idle
// machine sees.
class OtherWork
{
public:
    OtherWork() { clock.start(); }

    // Of the processors' time since construction, the share other processes kept busy.
    double share() const
    {
        const double capacity = double(clock.elapsed()) * double(sysconf(_SC_NPROCESSORS_ONLN));
        return capacity > 0 ? double(othersMs() - startMs) / capacity : 0;
    }

private:
    // The machine's busy time less this process's, in ms.
    static gint64 othersMs()
    {
        QFile machine(QStringLiteral("/proc/stat"));
        QFile self(QStringLiteral("/proc/self/stat"));
        if (!machine.open(QIODevice::ReadOnly) || !self.open(QIODevice::ReadOnly))
            return 0;
        // user, nice, system, irq, softirq, steal
        const QList<QByteArray> all = machine.readLine().simplified().split(' ');
        gint64 busy = 0;
        for (int field : {1, 2, 3, 6, 7, 8})
            busy += all.value(field).toLongLong();
        const QByteArray stat = self.readAll();
        // After the command's name: utime and stime are the 12th and 13th fields.
        const QList<QByteArray> own = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        busy -= own.value(11).toLongLong() + own.value(12).toLongLong();
        return busy * 1000 / sysconf(_SC_CLK_TCK);
    }

    QElapsedTimer clock;
    const gint64 startMs = othersMs();
};

// As much as one of two processors.
constexpr double busyMachine = 0.5;
constexpr int windowsOnABusyMachine = 3;

// The sink's longest wait for a new frame that a user sees as smooth: a frame's time, and a few
// more. Before frames followed the first one after a seek, the picture stood still for the
// pipeline's latency, about 0.4 s. A rate beyond what the machine draws promises only a moving
// picture.
qint64 holdBoundMs(const Cadence &expected)
{
    constexpr qint64 slackMs = 100;
    constexpr double movingPicture = 15;
    const double rate = expected.machineBound ? movingPicture : expected.framesPerSecond;
    return qint64(1000 / rate) + slackMs;
}

QString windowFault(FrameMeter &meter, int framesBefore, const Cadence &expected, bool firstWindow)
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
    // Once only: how the picture went on from the first new frame, which a later window no longer sees.
    const qint64 holdMs = firstWindow ? meter.longestHoldMs(framesBefore, qint64(settling * 1000)) : 0;
    if (holds && holdMs <= holdBoundMs(expected))
        return {};
    return QStringLiteral("wanted %1/s with gaps up to %2 ms; %3/s once settled; from the first frame: %4%5")
        .arg(expected.framesPerSecond)
        .arg(double(expected.widestGap) / 1e6, 0, 'f', 1)
        .arg(rate, 0, 'f', 1)
        .arg(window.describe())
        .arg(holdMs > holdBoundMs(expected) ? QStringLiteral("; after the first new frame the sink waited %1 ms for "
                                                             "the next, beyond %2 ms")
                                                  .arg(holdMs)
                                                  .arg(holdBoundMs(expected))
                                            : QString());
}

} // namespace

QString cadenceFault(FrameMeter &meter, int framesBefore, const Cadence &expected)
{
    if (!QTest::qWaitFor([&] { return meter.framesSinceFlush() > 0 && meter.framesSeen() > framesBefore; },
                         userTimeout))
        return QStringLiteral("no new frame reached the sink");
    if (!frameTimingChecked())
        return {};
    // A window in which the machine itself stopped, or other work held a processor, measures the
    // machine as well: it is measured again. A player that falls behind fails each time.
    for (int attempt = 1;; ++attempt) {
        const MachineStalls stalls;
        const OtherWork others;
        const QString fault = windowFault(meter, framesBefore, expected, attempt == 1);
        if (fault.isEmpty())
            return {};
        const double othersShare = others.share();
        const bool machineBusy = stalls.longestMs() >= machineStallMs || othersShare >= busyMachine;
        if (!machineBusy || attempt == windowsOnABusyMachine)
            return QStringLiteral("%1; the machine stalled for up to %2 ms; other processes took %3% of the "
                                  "processors' time; window %4")
                .arg(fault)
                .arg(stalls.longestMs())
                .arg(qRound(othersShare * 100))
                .arg(attempt);
        qInfo("While the picture was measured the machine stalled for up to %d ms and other processes took %d%% of "
              "the processors' time: measuring again",
              stalls.longestMs(), qRound(othersShare * 100));
    }
}
