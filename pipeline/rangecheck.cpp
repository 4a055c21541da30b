#include "pipeline/rangecheck.h"

#include "pipeline/servertext.h"

#include <glib.h>

#include <QDate>
#include <QRegularExpression>
#include <QString>
#include <QTime>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

// The last whole second of the stream clock, in either unit.
constexpr const char *lastNpt = "9223372036";
constexpr double lastNptSeconds = 9223372036.0;
constexpr const char *firstClock = "19000101T000000Z";
constexpr const char *lastClock = "21920410T234716Z";

enum class Place { Open, Within, Beyond, NoTime };

// An end of an npt range: "now", open, or seconds, plain or as h:m:s. One that is no number at all
// is left to the library, which refuses it by itself.
Place nptEnd(const std::string &end)
{
    if (end.empty() || end == "now")
        return Place::Open;
    const size_t colon = end.rfind(':');
    const std::string last = colon == std::string::npos ? end : end.substr(colon + 1);
    gchar *rest = nullptr;
    double seconds = g_ascii_strtod(last.c_str(), &rest);
    if (rest == last.c_str() || *rest != '\0')
        return Place::Within;
    if (colon != std::string::npos)
        seconds += 3600.0 * std::atof(end.c_str()) + 60.0 * std::atof(end.c_str() + end.find(':') + 1);
    if (std::isnan(seconds) || seconds < 0)
        return Place::NoTime;
    return seconds > lastNptSeconds ? Place::Beyond : Place::Within;
}

// An end of a clock range: open, or a UTC time as "20251215T090000.5Z". Before 1900, it is held
// at 1900 in place.
Place clockEnd(std::string &end)
{
    if (end.empty())
        return Place::Open;
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})T(\\d{2})(\\d{2})(\\d{2})(\\.\\d+)?Z$"));
    const QRegularExpressionMatch match = form.match(QString::fromStdString(end));
    if (!match.hasMatch())
        return Place::NoTime;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (!date.isValid()
        || !QTime::isValid(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt()))
        return Place::NoTime;
    // Fixed width: as strings, they compare as the times do.
    const std::string whole = end.substr(0, 15) + "Z";
    if (whole < firstClock)
        end = firstClock;
    if (whole > lastClock || (whole == lastClock && end != whole))
        return Place::Beyond;
    return Place::Within;
}

} // namespace

RangeCheck checkRange(const std::string &range)
{
    const bool npt = range.rfind("npt=", 0) == 0;
    const bool clock = range.rfind("clock=", 0) == 0;
    if (!npt && !clock)
        return {RangeCheck::Readable, range};
    // A time the range was valid at may follow: "npt=0-60;time=19970123T143720Z".
    const std::string times = range.substr(0, range.find(';'));
    const std::string rest = range.substr(times.size());
    const size_t start = times.find('=') + 1;
    const size_t dash = times.find('-', start);
    if (dash == std::string::npos)
        return npt ? RangeCheck{RangeCheck::Readable, range} : RangeCheck{RangeCheck::NoTime, {}};
    std::string first = times.substr(start, dash - start);
    std::string last = times.substr(dash + 1);
    const Place from = npt ? nptEnd(first) : clockEnd(first);
    const Place to = npt ? nptEnd(last) : clockEnd(last);
    if (from == Place::NoTime || to == Place::NoTime)
        return {RangeCheck::NoTime, {}};
    if (from == Place::Beyond)
        return {RangeCheck::BeyondClock, {}};
    const std::string kept
        = times.substr(0, start) + first + "-" + (to == Place::Beyond ? (npt ? lastNpt : lastClock) : last) + rest;
    return {kept == range ? RangeCheck::Readable : RangeCheck::HeldToClock, kept};
}

std::string rangeMended(const std::string &given, const RangeCheck &check)
{
    const std::string range = "the range \"" + logSafe(given.c_str()) + "\"";
    switch (check.verdict) {
    case RangeCheck::HeldToClock:
        return range + ", beyond the stream clock: taken as \"" + check.range + "\"";
    case RangeCheck::BeyondClock:
        return range + ", beyond the stream clock: it is ignored";
    case RangeCheck::NoTime:
    case RangeCheck::Readable:
        break;
    }
    return range + ", which names no time: it is ignored";
}
