#include "timeline.h"

#include <algorithm>

namespace replay {

GstClockTime Timeline::pieceOf(GstClockTime position) const
{
    if (gaps.recorded == 0 || duration == 0)
        return 0;
    // Frames the demuxer sends from just past the end stay with the last piece.
    return std::min(position / gaps.recorded, (duration - 1) / gaps.recorded);
}

GstClockTime Timeline::wallClockOf(GstClockTime position) const
{
    return origin + position + pieceOf(position) * gaps.missing;
}

GstClockTime Timeline::wallClockOfEnd(GstClockTime position) const
{
    // With pieces of 10 s and holes of 5 s, position 20 s ends piece 1, at 25 s; wallClockOf gives
    // 30 s.
    return origin + position + pieceOf(position > 0 ? position - 1 : 0) * gaps.missing;
}

GstClockTime Timeline::positionOf(GstClockTime wallClock) const
{
    const GstClockTime offset = wallClock - origin;
    GstClockTime position = offset;
    if (gaps.recorded > 0) {
        const GstClockTime period = gaps.recorded + gaps.missing;
        // Likewise, offset 32 s is position 22 s; 27 s, in a hole, is 20 s.
        position = offset / period * gaps.recorded + std::min(offset % period, gaps.recorded);
    }
    return std::min(position, duration);
}

bool Timeline::fitsClock() const
{
    // Checked, as an archive's length and its holes may be anything.
    const GstClockTime holes = duration > 0 ? pieceOf(duration - 1) : 0;
    GstClockTime missingTime = 0;
    GstClockTime end = 0;
    return !__builtin_mul_overflow(holes, gaps.missing, &missingTime) && !__builtin_add_overflow(origin, duration, &end)
        && !__builtin_add_overflow(end, missingTime, &end) && end <= kLastClockInstant;
}

} // namespace replay
