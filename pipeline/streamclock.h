#pragma once

#include <QDateTime>

#include <glib.h>

#include <optional>
#include <string>

// Stream clock time: nanoseconds since 1900-01-01 00:00 UTC.
QDateTime dateTimeFromStreamClock(gint64 streamClock);

// As the log names an instant: "2025-12-15 09:00:20.000 UTC".
std::string describeStreamClock(gint64 streamClock);

// As files taken from the stream are named: "20251215T090020.000Z".
QString fileNameTime(gint64 streamClock);

// Empty when the instant lies beyond what 64-bit stream clock time can hold.
std::optional<gint64> streamClockFromDateTime(const QDateTime &dateTime);

// A time moved by an offset, held at the ends of what 64 bits hold rather than wrapped round: a
// recording may end close to the last instant, and a rate may be anything a caller passes.
gint64 clockPlus(gint64 time, gint64 offset);
gint64 clockPlus(gint64 time, double offset);
