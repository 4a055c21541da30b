/*
 * Turns range text from an SDP, and the segments passing a pad, into start and end on the
 * nanosecond stream clock. Text goes through describedRange, which picks a parser by unit; a part
 * that cannot be read makes the whole range empty. The two watchers share no state: each hands its
 * results to a callback that its signal or probe owns, so whatever the callback refers to must
 * last as long as that connection.
 */
#include "pipeline/recordingextent.h"

#include "pipeline/streamclock.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>

namespace {

// "20251215T090000Z" or "20251215T090000.25Z".
std::optional<gint64> clockTime(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{8}T\\d{6})(\\.\\d{1,9})?Z$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    QDateTime whole = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd'T'HHmmss"));
    if (!whole.isValid())
        return std::nullopt;
    // The digits were parsed as local time; this relabels them as UTC without converting, as the Z
    // demands.
    whole.setTimeSpec(Qt::UTC);
    const std::optional<gint64> seconds = streamClockFromDateTime(whole);
    if (!seconds)
        return std::nullopt;
    // Padded on the right to nine digits, the fraction reads as nanoseconds: ".25" becomes
    // 250000000, and none at all becomes 0.
    const QString fraction = match.captured(2).mid(1).leftJustified(9, QLatin1Char('0'));
    return *seconds + (fraction.isEmpty() ? 0 : fraction.toLongLong());
}

// Normal play time, "3974778060.5" or "1:02:03.5", in seconds. The player's positions are on the
// same scale: a server that names wall-clock times in seconds since 1900 gives stream clock times.
std::optional<gint64> normalPlayTime(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^(?:(\\d+):(\\d{1,2}):)?(\\d+)(\\.\\d{1,9})?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // 9223372035, one second short of the limit, so that adding a fraction of up to 999999999 ns
    // cannot overflow.
    const qint64 lastSeconds = qint64(G_MAXINT64 / GST_SECOND) - 1;
    bool hoursRead = true;
    const qint64 hours = match.captured(1).isEmpty() ? 0 : match.captured(1).toLongLong(&hoursRead);
    // Needs no overflow flag, unlike the other two: the pattern allows two digits at most.
    const qint64 minutes = match.captured(2).toLongLong();
    bool secondsRead = false;
    qint64 seconds = match.captured(3).toLongLong(&secondsRead);
    // Each part may be as long as the server likes.
    if (!hoursRead || !secondsRead || hours > lastSeconds / 3600 || seconds > lastSeconds - hours * 3600 - minutes * 60)
        return std::nullopt;
    // "1:02:03.5" gives 3 + 3600 + 120 = 3723 s, then 3723500000000 ns.
    seconds += hours * 3600 + minutes * 60;
    const QString fraction = match.captured(4).mid(1).leftJustified(9, QLatin1Char('0'));
    return seconds * gint64(GST_SECOND) + (fraction.isEmpty() ? 0 : fraction.toLongLong());
}

} // namespace

std::optional<Extent> describedRange(const char *range)
{
    if (!range)
        return std::nullopt;
    const QString text = QString::fromLatin1(range).trimmed();
    const bool wallClock = text.startsWith(QLatin1String("clock="));
    if (!wallClock && !text.startsWith(QLatin1String("npt=")))
        return std::nullopt;
    // An open end as in "npt=0-" still gives two parts, but the empty one fails to parse.
    const QStringList ends = text.mid(text.indexOf(QLatin1Char('=')) + 1).split(QLatin1Char('-'));
    if (ends.size() != 2)
        return std::nullopt;
    const auto parse = wallClock ? clockTime : normalPlayTime;
    const std::optional<gint64> start = parse(ends[0]);
    const std::optional<gint64> end = parse(ends[1]);
    if (!start || !end || *end <= *start)
        return std::nullopt;
    return Extent{*start, *end};
}

std::optional<Extent> recordingExtent(const GstSDPMessage *sdp)
{
    // A session range that cannot be read counts as missing, so the first medium's is tried.
    if (const std::optional<Extent> session = describedRange(gst_sdp_message_get_attribute_val(sdp, "range")))
        return session;
    if (gst_sdp_message_medias_len(sdp) == 0)
        return std::nullopt;
    return describedRange(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, 0), "range"));
}

void watchRecordingExtent(GstElement *source, std::function<void(std::optional<Extent>)> told)
{
    using Told = std::function<void(std::optional<Extent>)>;
    // The closure owns the heap copy of told and deletes it when the handler is disconnected or
    // the source goes.
    g_signal_connect_data(
        source, "on-sdp", G_CALLBACK(+[](GstElement *, GstSDPMessage *sdp, gpointer data) {
            (*static_cast<Told *>(data))(recordingExtent(sdp));
        }),
        new Told(std::move(told)), [](gpointer data, GClosure *) { delete static_cast<Told *>(data); },
        GConnectFlags(0));
}

void watchPlayedRanges(GstPad *pad, std::function<void(Extent)> told)
{
    using Told = std::function<void(Extent)>;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
                return GST_PAD_PROBE_OK;
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            // An open segment has no valid stop and is passed over. With stop within gint64 and
            // start below it, both casts are exact.
            if (segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->start)
                && GST_CLOCK_TIME_IS_VALID(segment->stop) && segment->stop > segment->start
                && segment->stop <= guint64(G_MAXINT64))
                (*static_cast<Told *>(data))(Extent{gint64(segment->start), gint64(segment->stop)});
            return GST_PAD_PROBE_OK;
        },
        new Told(std::move(told)), [](gpointer data) { delete static_cast<Told *>(data); });
}
