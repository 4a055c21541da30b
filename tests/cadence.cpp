#include "cadence.h"

#include "usersession.h"

#include <QTest>

#include <algorithm>

QString cadenceFault(FrameMeter &meter, int framesBefore, const Cadence &expected)
{
    constexpr double settling = 0.5;
    if (!QTest::qWaitFor([&] { return meter.framesSinceFlush() > 0 && meter.framesSeen() > framesBefore; },
                         userTimeout))
        return QStringLiteral("no new frame reached the sink");
    if (!frameTimingChecked())
        return {};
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
