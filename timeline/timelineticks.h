#pragma once

#include "pipeline/recordingextent.h"

#include <QString>

#include <vector>

// Where the ticks of a view of the timeline fall, on whole local seconds, minutes, hours, days,
// months or years, and how their times read. Times are stream clock times.
struct TimelineTicks
{
    std::vector<gint64> times;
    QString format; // of QDateTime::toString
};

// No closer than minimumGap pixels apart over a bar span pixels wide, and never more than fit.
TimelineTicks timelineTicks(const Extent &view, int span, int minimumGap);
