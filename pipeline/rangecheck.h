#pragma once

#include <string>

// A range as a server gave it ("npt=0-60.5", "clock=20251215T090000Z-20251215T091000Z"), checked
// for what GStreamer's RTSP library cannot read without overflow or critical: times beyond the
// stream clock (nanoseconds since 1900 in 64 bits), and clock times naming no real date.
struct RangeCheck
{
    enum Verdict {
        Readable,    // as given; so are ranges in other units
        HeldToClock, // an end beyond the stream clock is held at its end
        BeyondClock, // it starts beyond the stream clock: to be dropped
        NoTime,      // not a time: to be dropped
    };
    Verdict verdict;
    std::string range; // what to keep, for the first two
};

RangeCheck checkRange(const std::string &range);

// What was done to a range that is not readable as given, for the log: "the range "...", beyond
// the stream clock: taken as "..."".
std::string rangeMended(const std::string &given, const RangeCheck &check);
