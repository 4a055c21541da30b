/*
 * Converts between stream clock nanoseconds and Qt date-times by way of milliseconds, and moves
 * stream times by an offset. Both text forms go through dateTimeFromStreamClock and then to UTC,
 * so they name the same instant. Results that 64 bits cannot hold come back empty from the
 * conversion and clamped from the additions.
 */
#include "pipeline/streamclock.h"

#include <cmath>
#include <limits>

namespace {
constexpr qint64 epochOffsetMs = 2208988800000LL; // 1900-01-01 to 1970-01-01
constexpr qint64 nsPerMs = 1000000;
} // namespace

QDateTime dateTimeFromStreamClock(gint64 streamClock)
{
    // Whole milliseconds only: the division drops the rest. For 3974778000 s, 3974778000000 ms
    // less the offset is 1765789200000, which is 2025-12-15 09:00 UTC.
    return QDateTime::fromMSecsSinceEpoch(streamClock / nsPerMs - epochOffsetMs);
}

std::optional<gint64> streamClockFromDateTime(const QDateTime &dateTime)
{
    gint64 sinceNtpEpochMs = 0;
    gint64 streamClock = 0;
    if (__builtin_add_overflow(dateTime.toMSecsSinceEpoch(), epochOffsetMs, &sinceNtpEpochMs)
        || __builtin_mul_overflow(sinceNtpEpochMs, nsPerMs, &streamClock))
        return std::nullopt;
    return streamClock;
}

QString fileNameTime(gint64 streamClock)
{
    return dateTimeFromStreamClock(streamClock).toUTC().toString(QStringLiteral("yyyyMMddTHHmmss.zzz"))
        + QLatin1Char('Z');
}

std::string describeStreamClock(gint64 streamClock)
{
    return dateTimeFromStreamClock(streamClock)
        .toUTC()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz 'UTC'"))
        .toStdString();
}

gint64 clockPlus(gint64 time, gint64 offset)
{
    gint64 moved = 0;
    // A sum overflows only when both operands have the same sign, so the offset's sign tells which
    // end was passed.
    if (__builtin_add_overflow(time, offset, &moved))
        return offset > 0 ? std::numeric_limits<gint64>::max() : std::numeric_limits<gint64>::min();
    return moved;
}

gint64 clockPlus(gint64 time, double offset)
{
    // NaN would fail both range checks below and reach the cast, which is undefined for it.
    if (std::isnan(offset))
        return time;
    // A long double holds every 64-bit time exactly, where a double rounds them to 512 ns.
    const long double moved = static_cast<long double>(time) + static_cast<long double>(offset);
    if (moved >= static_cast<long double>(std::numeric_limits<gint64>::max()))
        return std::numeric_limits<gint64>::max();
    if (moved <= static_cast<long double>(std::numeric_limits<gint64>::min()))
        return std::numeric_limits<gint64>::min();
    return static_cast<gint64>(moved);
}
