/*
 * Converts between nanoseconds counted from 1900 and Qt's milliseconds counted from 1970, and
 * formats instants in UTC for logs and file names.
 */
#include "player/streamclock.h"

namespace {
constexpr qint64 epochOffsetMs = 2208988800000LL; // 1900-01-01 to 1970-01-01
constexpr qint64 nsPerMs = 1000000;
} // namespace

QDateTime dateTimeFromStreamClock(gint64 streamClock)
{
    // The division drops anything below a millisecond: 2208988800001999999 ns becomes 1 ms after
    // the start of 1970.
    return QDateTime::fromMSecsSinceEpoch(streamClock / nsPerMs - epochOffsetMs);
}

std::optional<gint64> streamClockFromDateTime(const QDateTime &dateTime)
{
    gint64 sinceNtpEpochMs = 0;
    gint64 streamClock = 0;
    // Signed 64-bit nanoseconds span about 292 years, so dates from roughly 2192 on overflow the
    // multiplication.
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
