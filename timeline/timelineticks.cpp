/*
 * Chooses the ticks of a time axis and the format of their labels. timelineTicks() tries the steps
 * from the shortest up and takes the first that keeps ticks minimumGap pixels apart. fixedTicks()
 * lays out steps of fixed length and calendarTicks() those of months and years; both align to
 * local time and return stream clock times.
 */
#include "timeline/timelineticks.h"

#include "pipeline/streamclock.h"

#include <QDateTime>

#include <array>

namespace {

constexpr gint64 second = GST_SECOND;

// Steps of a fixed length, up to a week.
constexpr std::array<gint64, 20> fixedSteps{
    1 * second,     2 * second,     5 * second,     10 * second,    15 * second,     30 * second,    60 * second,
    120 * second,   300 * second,   600 * second,   900 * second,   1800 * second,   3600 * second,  7200 * second,
    10800 * second, 21600 * second, 43200 * second, 86400 * second, 172800 * second, 604800 * second};

// Longer steps follow the calendar: months, then years.
constexpr std::array<int, 12> monthSteps{1, 3, 6, 12, 24, 60, 120, 240, 600, 1200, 2400, 6000};
// Only for judging the spacing; the ticks themselves follow the real months.
constexpr gint64 averageMonth = 2629746 * second;

// A step of the given length, drawn over span pixels for a view of length, is far enough apart.
bool fits(gint64 step, gint64 length, int span, int minimumGap)
{
    // In a view of 60 s over 600 px, a 10 s step is 100 px and fits a gap of 90, while 5 s is only
    // 50 px.
    return double(step) / double(length) * span >= minimumGap;
}

std::vector<gint64> fixedTicks(const Extent &view, gint64 step, size_t most)
{
    // Whole local minutes, hours and days.
    const __int128 offset = __int128(dateTimeFromStreamClock(view.first).offsetFromUtc()) * second;
    // Rounds up to a whole step in local time, then shifts back: with no offset, a view from 100 s
    // and a 60 s step start at 120 s. 128 bits keep the sums from overflowing.
    __int128 tick = (__int128(view.first) + offset + step - 1) / step * step - offset;
    std::vector<gint64> ticks;
    for (; tick <= view.second && ticks.size() < most; tick += step)
        ticks.push_back(gint64(tick));
    return ticks;
}

std::vector<gint64> calendarTicks(const Extent &view, int months, size_t most)
{
    const QDate first = dateTimeFromStreamClock(view.first).toLocalTime().date();
    const int monthIndex = first.year() * 12 + first.month() - 1;
    // March 2025 is month 24302; for steps of 3 it rounds up to 24303, April.
    const int firstTick = (monthIndex + months - 1) / months * months;
    QDateTime tick(QDate(firstTick / 12, firstTick % 12 + 1, 1), QTime(0, 0), Qt::LocalTime);
    std::vector<gint64> ticks;
    for (; ticks.size() < most; tick = tick.addMonths(months)) {
        const std::optional<gint64> time = streamClockFromDateTime(tick);
        if (!time || *time > view.second)
            break;
        // An aligned first month begins before a view that starts partway through it.
        if (*time >= view.first)
            ticks.push_back(*time);
    }
    return ticks;
}

} // namespace

TimelineTicks timelineTicks(const Extent &view, int span, int minimumGap)
{
    const gint64 length = view.second - view.first;
    if (length <= 0 || span <= 0)
        return {};
    // Ticks at both ends: 900 px with a gap of 90 allow 11.
    const size_t most = size_t(span / minimumGap) + 1;
    for (const gint64 step : fixedSteps) {
        if (fits(step, length, span, minimumGap)) {
            const QString format = step < 60 * second ? QStringLiteral("HH:mm:ss")
                : step < 86400 * second               ? QStringLiteral("HH:mm")
                                                      : QStringLiteral("dd/MM");
            return {fixedTicks(view, step, most), format};
        }
    }
    for (const int months : monthSteps) {
        // The longest step is taken even if it does not fit, so a very long view still gets ticks,
        // up to most.
        if (fits(months * averageMonth, length, span, minimumGap) || months == monthSteps.back())
            return {calendarTicks(view, months, most),
                    months < 12 ? QStringLiteral("MM/yyyy") : QStringLiteral("yyyy")};
    }
    return {};
}
