#pragma once

#include "testsupport.h"

#include <QMetaType>
#include <QString>

// What the sink should draw once an action has taken effect.
struct Cadence
{
    double framesPerSecond; // drawn, per second of wall time
    GstClockTime widestGap; // between neighbouring timestamps, in display order
    // More than software GL draws on two cores: how many are drawn measures the machine, and
    // only a moving picture holds; the caller checks the position's pace.
    bool machineBound = false;
};
Q_DECLARE_METATYPE(Cadence)

constexpr GstClockTime frameTime = GST_SECOND / 30;
constexpr Cadence everyFrame{30, frameTime};
constexpr Cadence everyFrameAtTwice{60, frameTime};
constexpr Cadence keyFramesOnly{1, 30 * frameTime};
// The generated recording has two B-frames between its P-frames.
constexpr Cadence predictedFramesOnly{10, 3 * frameTime};

// Waits for the first frame that the action sends to the sink, then watches what the sink draws
// for a few seconds: no frame dropped or skipped as late, no gap wider than the mode leaves, the
// expected rate once the stream has settled, and from the first frame on no wait for the next
// much longer than a frame's time. Empty when the cadence holds.
QString cadenceFault(FrameMeter &meter, int framesBefore, const Cadence &expected);

#define VERIFY_CADENCE(meter, framesBefore, expected)                                                                  \
    do {                                                                                                               \
        const QString cadenceFaultText = cadenceFault(meter, framesBefore, expected);                                  \
        QVERIFY2(cadenceFaultText.isEmpty(), qPrintable(cadenceFaultText));                                            \
    } while (false)
