/*
 * Draws the recordings of one or more cameras on a common time axis and turns clicks, drags and
 * the wheel into seeks and zoom. Changes to a lane's extent end in takeExtents(), which joins the
 * lanes into recording and, when asked, sets view to the whole of it. Painting and mouse handling
 * map between times and pixels through that view, with xOf() and timeAt(). During a drag, seekAt()
 * is the one place that emits seekRequested(), and sinceScrub and scrubLater space its calls.
 */
#include "timeline/recordingtimeline.h"

#include "pipeline/streamclock.h"
#include "timeline/timelineticks.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr int margin = 6;       // px at each end, so that the ends can be clicked
constexpr int tickSpacing = 90; // px between ticks at the least
// The wheel zooms in no further than this, except on a recording that is itself shorter.
constexpr gint64 closestView = 2 * second;
// Each seek of a drag costs the server a new range; closer than this they would only queue.
constexpr qint64 scrubInterval = 150; // ms
constexpr double zoomStep = 1.25;     // per notch of the wheel
constexpr int laneHeight = 8;         // px of each camera's lane after the first

} // namespace

RecordingTimeline::RecordingTimeline(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("timeline"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    scrubLater.setSingleShot(true);
    // Reads pointer when it fires, so the delayed seek goes to where the drag is by then, not to
    // where it was when the timer was started.
    connect(&scrubLater, &QTimer::timeout, this, [this] { seekAt(pointer); });
}

QSize RecordingTimeline::sizeHint() const
{
    // One lane asks for 40 px, three for 56.
    return {400, 40 + laneHeight * (int(lanes.size()) - 1)};
}

QSize RecordingTimeline::minimumSizeHint() const
{
    return {100, sizeHint().height()};
}

void RecordingTimeline::clear()
{
    // Empties the first camera's lane only; the other lanes and the marks stay as they are.
    lanes.front() = {};
    live = false;
    position.reset();
    dragging = false;
    // A seek still waiting from a drag would otherwise be asked of the new stream.
    scrubLater.stop();
    takeExtents(true);
}

void RecordingTimeline::setExtent(const Extent &extent)
{
    setLaneExtent(0, extent);
}

void RecordingTimeline::addPlayedRange(const Extent &range)
{
    addLanePlayedRange(0, range);
}

void RecordingTimeline::addHole(gint64 from, gint64 to)
{
    addLaneHole(0, from, to);
}

void RecordingTimeline::setLaneCount(int count)
{
    // At least one lane stays, because the code takes lanes.front() without asking.
    lanes.resize(size_t(std::max(count, 1)));
    // Each lane after the first makes the bar a few pixels higher.
    updateGeometry();
    takeExtents(!recording || view == *recording);
}

// The lane must be below laneCount(), here and in the other methods that take one.
void RecordingTimeline::clearLane(int lane)
{
    lanes[size_t(lane)] = {};
    takeExtents(!recording || view == *recording);
}

void RecordingTimeline::setLaneExtent(int lane, const Extent &extent)
{
    lanes[size_t(lane)].recording = extent;
    // From now on addLanePlayedRange() leaves this lane alone: played ranges only stand in for an
    // extent that nobody has described.
    lanes[size_t(lane)].described = true;
    live = false;
    takeExtents(true);
}

void RecordingTimeline::addLanePlayedRange(int lane, const Extent &range)
{
    Lane &camera = lanes[size_t(lane)];
    if (camera.described)
        return;
    // A range with an end: the server keeps a recording, whatever its description left unsaid.
    live = false;
    // Ranges of 10-20 s and 40-50 s give an extent of 10-50 s; the stretch between them is not
    // noted as a hole.
    camera.recording = camera.recording
        ? Extent{std::min(camera.recording->first, range.first), std::max(camera.recording->second, range.second)}
        : range;
    // Decided before takeExtents() replaces recording. A view of all of 0-60 s grows with it to
    // 0-90 s, while a view zoomed to 10-20 s stays.
    takeExtents(!recording || view == *recording);
}

void RecordingTimeline::takeExtents(bool wholeView)
{
    // Built from nothing each time, so that the extent can also shrink when a lane is cleared or
    // removed.
    recording.reset();
    for (const Lane &lane : lanes)
        if (lane.recording)
            recording = recording ? Extent{std::min(recording->first, lane.recording->first),
                                           std::max(recording->second, lane.recording->second)}
                                  : *lane.recording;
    if (recording && wholeView)
        view = *recording;
    update();
}

void RecordingTimeline::setLive()
{
    lanes.front() = {};
    live = true;
    takeExtents(true);
}

void RecordingTimeline::setPosition(gint64 now)
{
    position = now;
    update();
}

void RecordingTimeline::addLaneHole(int lane, gint64 from, gint64 to)
{
    std::vector<Extent> &holes = lanes[size_t(lane)].holes;
    // Crossed again, a hole is already known.
    const bool known = std::any_of(holes.begin(), holes.end(),
                                   [&](const Extent &hole) { return hole.first < to && from < hole.second; });
    if (to <= from || known)
        return;
    holes.push_back({from, to});
    update();
}

int RecordingTimeline::xOf(gint64 time) const
{
    // At least 1, as timeAt() divides by the same span and a narrow widget would make it zero or
    // negative.
    const int span = std::max(width() - 2 * margin, 1);
    const double share = view.second > view.first
        ? (double(time) - double(view.first)) / (double(view.second) - double(view.first))
        : 0;
    // At a width of 112 the span is 100 px, so 30 s in a view of 0-60 s lands at 56. Times outside
    // the view land on its nearest end, so painting has to check for them first.
    return margin + int(std::lround(std::clamp(share, 0.0, 1.0) * span));
}

gint64 RecordingTimeline::timeAt(int x) const
{
    if (!recording)
        return 0;
    const int span = std::max(width() - 2 * margin, 1);
    const double share = std::clamp(double(x - margin) / span, 0.0, 1.0);
    const gint64 time = clockPlus(view.first, share * double(view.second - view.first));
    // A point before the recording, or after it, stands for its nearest end.
    return std::clamp(time, recording->first, recording->second);
}

void RecordingTimeline::seekAt(int x)
{
    // This seek replaces one still waiting, and the interval to the next starts here.
    scrubLater.stop();
    sinceScrub.start();
    sought = timeAt(x);
    emit seekRequested(*sought);
}

void RecordingTimeline::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !recording)
        return;
    dragging = true;
    // Also sets sought, so a plain click asks for one seek: the release finds the same time and
    // adds none.
    seekAt(event->pos().x());
}

void RecordingTimeline::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging)
        return;
    pointer = event->pos().x();
    // The mark follows the pointer at once, without waiting for a seek to be answered.
    position = timeAt(pointer);
    update();
    // A move 40 ms after the last seek starts the timer for the other 110 ms. Moves until then
    // only update pointer, so the timer is not pushed back by a steady drag.
    const qint64 since = sinceScrub.elapsed();
    if (since >= scrubInterval)
        seekAt(pointer);
    else if (!scrubLater.isActive())
        scrubLater.start(int(scrubInterval - since));
}

void RecordingTimeline::mouseReleaseEvent(QMouseEvent *event)
{
    if (!dragging || event->button() != Qt::LeftButton)
        return;
    dragging = false;
    scrubLater.stop();
    // The frame where it is let go, unless the last seek of the drag went there.
    if (sought != timeAt(event->pos().x()))
        seekAt(event->pos().x());
}

void RecordingTimeline::wheelEvent(QWheelEvent *event)
{
    if (!recording || event->angleDelta().y() == 0)
        return;
    const int x = int(event->position().x());
    const double span = std::max(width() - 2 * margin, 1);
    const double share = std::clamp(double(x - margin) / span, 0.0, 1.0);
    const gint64 pointed = view.first + gint64(share * double(view.second - view.first));
    // A notch is 120 units. One notch towards zooming in gives 1 / 1.25 = 0.8, so a view of 60 s
    // becomes 48 s.
    const double factor = std::pow(zoomStep, -event->angleDelta().y() / 120.0);
    const gint64 whole = recording->second - recording->first;
    // The smaller of closestView and whole keeps the lower bound from passing the upper one, which
    // std::clamp does not allow.
    const gint64 length
        = std::clamp<gint64>(gint64(double(view.second - view.first) * factor), std::min(closestView, whole), whole);
    // The time under the pointer stays under it.
    gint64 start = pointed - gint64(share * double(length));
    // Pointing at the middle of 0-60 s gives a start of 30 - 24 = 6 s and a view of 6-54 s. At the
    // recording's ends the view stops at the edge, and the time under the pointer may shift.
    // Zoomed out fully, view equals recording again and follows its growth.
    start = std::clamp(start, recording->first, recording->second - length);
    view = {start, start + length};
    update();
    event->accept();
}

void RecordingTimeline::paintTicks(QPainter &painter, const QRect &bar) const
{
    const TimelineTicks ticks = timelineTicks(view, std::max(bar.width(), 1), tickSpacing);
    painter.setPen(palette().color(QPalette::WindowText));
    for (const gint64 tick : ticks.times) {
        const int x = xOf(tick);
        painter.drawLine(x, bar.bottom() - 4, x, bar.bottom());
        // The label's box is as wide as the least gap asked of timelineTicks(), which keeps labels
        // off the next tick.
        painter.drawText(QRect(x + 2, 0, tickSpacing, bar.top()), Qt::AlignLeft | Qt::AlignBottom,
                         dateTimeFromStreamClock(tick).toLocalTime().toString(ticks.format));
    }
}

void RecordingTimeline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The ticks' labels take the top 20 px; the lanes share the rest.
    const QRect bar(margin, 20, width() - 2 * margin, height() - 22);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    // Leaves before the ticks and marks, since view may have no length here.
    if (live || !recording) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, live ? QStringLiteral("Live") : QString());
        return;
    }
    const int laneCount = int(lanes.size());
    for (int i = 0; i < laneCount; ++i) {
        const Lane &lane = lanes[size_t(i)];
        const int top = bar.top() + bar.height() * i / laneCount;
        // Both edges come from the lane's index, so rounding does not add up. A bar 34 px high
        // gives three lanes of 10, 10 and 12 px, with a pixel between neighbours.
        const int height = bar.top() + bar.height() * (i + 1) / laneCount - top - (i + 1 < laneCount ? 1 : 0);
        // xOf() would press a lane outside the view against the edge, where it would show as a
        // sliver.
        if (!lane.recording || lane.recording->second < view.first || lane.recording->first > view.second)
            continue;
        const int start = xOf(lane.recording->first);
        painter.fillRect(QRect(start, top, std::max(xOf(lane.recording->second) - start, 1), height),
                         palette().color(QPalette::Mid));
        for (const Extent &hole : lane.holes) {
            if (hole.second < view.first || hole.first > view.second)
                continue;
            const int from = xOf(hole.first);
            // At least 2 px, so that a short hole still shows when zoomed out.
            painter.fillRect(QRect(from, top, std::max(xOf(hole.second) - from, 2), height),
                             palette().color(QPalette::Base));
        }
    }
    // Painted after the lanes so that their fill does not cover the ticks; the position comes last
    // and lies over everything.
    paintTicks(painter, bar);
    paintMarks(painter, bar);
    if (position && *position >= view.first && *position <= view.second) {
        const int x = xOf(*position);
        painter.fillRect(QRect(x - 1, 0, 3, height()), palette().color(QPalette::Highlight));
    }
}

void RecordingTimeline::setMarks(std::optional<gint64> in, std::optional<gint64> out)
{
    markIn = in;
    markOut = out;
    update();
}

// The clip as a band over the bar, its ends as bars of their own; a single mark shows alone.
void RecordingTimeline::paintMarks(QPainter &painter, const QRect &bar) const
{
    const QColor color = palette().color(QPalette::Link);
    if (markIn && markOut) {
        const int from = std::clamp(xOf(*markIn), bar.left(), bar.right());
        // xOf() can give the pixel just past the bar: 106 at a width of 112, where bar.right() is
        // 105.
        const int to = std::clamp(xOf(*markOut), bar.left(), bar.right());
        QColor band = color;
        // Translucent, so the lanes and holes still show through the band.
        band.setAlpha(96);
        painter.fillRect(QRect(from, bar.top(), std::max(to - from, 1), bar.height()), band);
    }
    for (const std::optional<gint64> &mark : {markIn, markOut}) {
        if (mark && *mark >= view.first && *mark <= view.second)
            painter.fillRect(QRect(xOf(*mark) - 1, bar.top() - 4, 3, bar.height() + 4), color);
    }
}
