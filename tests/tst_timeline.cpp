#include "cadence.h"
#include "stallingproxy.h"
#include "timeline/recordingtimeline.h"
#include "timeline/timelineticks.h"
#include "usersession.h"

#include <QtTest>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 oneFrame = gint64(frameTime);

RecordingTimeline *timelineOf(Session &session)
{
    return session.player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
}

QString secondsIn(gint64 time)
{
    return QString::number(double(time - archiveStart) / second, 'f', 3);
}

} // namespace

// The recording at a glance under the video, against the replay server, on each codec.
class tst_Timeline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void rangeOfADescription_data();
    void rangeOfADescription();
    void ticksOfAnyView_data();
    void ticksOfAnyView();
    void drawsWhatItKnows();
    void clickAndDrag();
    void extentFromPlayedRanges();
    void holesCrossedAreShown();
};

void tst_Timeline::initTestCase_data()
{
    addCodecRows();
}

void tst_Timeline::rangeOfADescription_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<gint64>("start"); // 0 for no extent
    QTest::addColumn<gint64>("end");
    QTest::newRow("clock") << "clock=20251215T090000Z-20251215T090100Z" << archiveStart << archiveStart + 60 * second;
    QTest::newRow("clock with fractions") << "clock=20251215T090000.5Z-20251215T090100.25Z" << archiveStart + second / 2
                                          << archiveStart + 60 * second + second / 4;
    QTest::newRow("npt in seconds") << "npt=3974778000-3974778008" << archiveStart << archiveStart + 8 * second;
    QTest::newRow("npt in hours") << "npt=0:00:10.5-1:00:00" << 10 * second + second / 2 << 3600 * second;
    QTest::newRow("open clock") << "clock=20251215T090000Z-" << gint64(0) << gint64(0);
    QTest::newRow("live") << "npt=now-" << gint64(0) << gint64(0);
    QTest::newRow("backwards") << "npt=20-10" << gint64(0) << gint64(0);
    QTest::newRow("smpte") << "smpte=10:07:00-10:07:33:05.01" << gint64(0) << gint64(0);
    QTest::newRow("past the stream clock") << "npt=0-99999999999999" << gint64(0) << gint64(0);
    QTest::newRow("at the stream clock's end")
        << "npt=0-9223372035.999999999" << gint64(0) << G_GINT64_CONSTANT(9223372035999999999);
    QTest::newRow("hours past the stream clock")
        << "npt=9000000000000000000:00:00-9000000000000000001:00:00" << gint64(0) << gint64(0);
    QTest::newRow("seconds past the stream clock") << "npt=0-1:00:9223372036854775000" << gint64(0) << gint64(0);
}

void tst_Timeline::ticksOfAnyView_data()
{
    QTest::addColumn<gint64>("from");
    QTest::addColumn<gint64>("to");
    const gint64 last = std::numeric_limits<gint64>::max();
    QTest::newRow("ten seconds") << archiveStart << archiveStart + 10 * second;
    QTest::newRow("a day") << archiveStart << archiveStart + 86400 * second;
    QTest::newRow("five weeks") << archiveStart << archiveStart + 35 * 86400 * second;
    QTest::newRow("up to 2192") << archiveStart << G_GINT64_CONSTANT(9223200000000000000);
    QTest::newRow("the clock's last minute") << last - 60 * second << last;
    QTest::newRow("the whole clock") << gint64(0) << last;
}

// However long the view, and however near the stream clock's end, the ticks fall inside it, in
// order and spaced to fit, and are few enough to draw at once.
void tst_Timeline::ticksOfAnyView()
{
    QFETCH(gint64, from);
    QFETCH(gint64, to);
    constexpr int span = 800;
    constexpr int gap = 90;
    const TimelineTicks ticks = timelineTicks({from, to}, span, gap);
    QVERIFY(!ticks.times.empty());
    QVERIFY(int(ticks.times.size()) <= span / gap + 1);
    for (size_t at = 0; at < ticks.times.size(); ++at) {
        QVERIFY(ticks.times[at] >= from && ticks.times[at] <= to);
        if (at > 0) {
            const double pixels
                = (double(ticks.times[at]) - double(ticks.times[at - 1])) / (double(to) - double(from)) * span;
            // Calendar months are as much as a tenth shorter than the average one.
            QVERIFY2(pixels >= 0.9 * gap, qPrintable(QString::number(pixels)));
        }
    }
}

// The extent the timeline shows, read from the description's range.
void tst_Timeline::rangeOfADescription()
{
    QFETCH(QString, range);
    QFETCH(gint64, start);
    QFETCH(gint64, end);
    const std::optional<Extent> extent = describedRange(range.toLatin1().constData());
    QCOMPARE(extent.has_value(), start != 0 || end != 0);
    if (extent)
        QCOMPARE(*extent, Extent(start, end));
}

namespace {

// Whether the column at x shows color somewhere from row top to row bottom.
bool columnShows(const QImage &picture, int x, int top, int bottom, const QColor &color)
{
    for (int y = top; y <= bottom; ++y) {
        if (picture.pixelColor(x, y).rgb() == color.rgb())
            return true;
    }
    return false;
}

// Whether text shows in the area: pixels nearer the text's colour than the background's. Text is
// drawn smoothed, so few of its pixels are the text's colour itself.
bool labelled(const QImage &picture, const QRect &area, const QPalette &colors)
{
    const int threshold
        = (colors.color(QPalette::Base).lightness() + colors.color(QPalette::WindowText).lightness()) / 2;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (picture.pixelColor(x, y).lightness() < threshold)
                return true;
        }
    }
    return false;
}

} // namespace

// On the screen: the bar of the recording, a hole in it, the clip's marks and band, the position's
// marker and ticks that follow the zoom, each where its time lies.
void tst_Timeline::drawsWhatItKnows()
{
    QFETCH_GLOBAL(QString, codec);
    if (codec != QLatin1String("h264"))
        QSKIP("the timeline draws the same for every codec");
    RecordingTimeline timeline;
    timeline.resize(800, 40);
    timeline.show();
    QVERIFY(QTest::qWaitForWindowExposed(&timeline));
    const auto at = [](int seconds) { return archiveStart + seconds * second; };
    timeline.setExtent({at(0), at(60)});
    timeline.addHole(at(30), at(35));
    timeline.setMarks(at(10), at(15));
    timeline.setPosition(at(20));
    const QPalette colors = timeline.palette();
    const int barRow = timeline.height() * 3 / 4;
    const int tickRow = timeline.height() - 4;
    const auto tickAt = [&](const QImage &picture, gint64 time) {
        return columnShows(picture, timeline.xOf(time), tickRow - 1, tickRow + 1, colors.color(QPalette::WindowText));
    };
    QImage picture;
    const auto drawn = [&] {
        picture = grab(&timeline);
        return picture.pixelColor(timeline.xOf(at(20)), 2).rgb() == colors.color(QPalette::Highlight).rgb();
    };
    QTRY_VERIFY_WITH_TIMEOUT(drawn(), userTimeout);

    QCOMPARE(picture.pixelColor(timeline.xOf(at(45)), barRow).rgb(), colors.color(QPalette::Mid).rgb());
    QCOMPARE(picture.pixelColor(timeline.xOf(at(32)), barRow).rgb(), colors.color(QPalette::Base).rgb());
    QCOMPARE(picture.pixelColor(timeline.xOf(at(10)), barRow).rgb(), colors.color(QPalette::Link).rgb());
    QCOMPARE(picture.pixelColor(timeline.xOf(at(15)), barRow).rgb(), colors.color(QPalette::Link).rgb());
    const QRgb band = picture.pixelColor(timeline.xOf(at(12)), barRow).rgb();
    QVERIFY(band != colors.color(QPalette::Mid).rgb() && band != colors.color(QPalette::Link).rgb());
    // 60 s over 788 px: a tick every 10 s, with its time above it; none between.
    QVERIFY(tickAt(picture, at(40)) && tickAt(picture, at(50)));
    QVERIFY(!tickAt(picture, at(45)));
    QVERIFY(labelled(picture, QRect(timeline.xOf(at(40)) + 2, 0, 60, timeline.height() / 2), colors));
    QVERIFY(!labelled(picture, QRect(timeline.xOf(at(45)) + 2, 0, 30, timeline.height() / 2), colors));

    // Zoomed in around 40 s with the wheel: 40 s stays under the pointer, and the ticks come every
    // second.
    const QPoint pointer(timeline.xOf(at(40)), timeline.height() / 2);
    for (int notch = 0; notch < 10; ++notch) {
        QWheelEvent wheel(pointer, timeline.mapToGlobal(pointer), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&timeline, &wheel);
    }
    QVERIFY(std::llabs(timeline.timeAt(pointer.x()) - at(40)) <= second / 10);
    QTRY_VERIFY_WITH_TIMEOUT((picture = grab(&timeline), tickAt(picture, at(41)) && tickAt(picture, at(39))),
                             userTimeout);
    QVERIFY(timeline.xOf(at(41)) - timeline.xOf(at(40)) >= 90);
    // The hole and the marks are out of view now, and so is the position.
    QVERIFY(!columnShows(picture, timeline.xOf(at(41)), 0, timeline.height() - 1, colors.color(QPalette::Link)));
}

namespace {

// Clicks the timeline at x while playing: the first frame drawn is within a frame of landing, play
// goes on from there at the frame rate, and the window is never held long.
void clickAndCheck(Session &session, RecordingTimeline *timeline, int x, gint64 landing)
{
    std::unique_ptr<FrameMeter> meter = session.meter();
    const int before = meter->framesSeen();
    FrameLog frames(session.element("glimagesink").get(), "sink");
    frames.clear();
    StallMeter stalls;
    stalls.restart();
    QTest::mouseClick(timeline, Qt::LeftButton, {}, QPoint(x, timeline->height() / 2));
    // Frames from before the click may still come until its flush clears the log.
    const auto firstShown = [&] {
        const std::vector<FrameLog::Frame> shown = frames.taken();
        return shown.empty() ? std::optional<gint64>() : std::optional<gint64>(gint64(shown.front().pts));
    };
    const bool landed = QTest::qWaitFor(
        [&] {
            const std::optional<gint64> first = firstShown();
            return first && std::llabs(*first - landing) <= oneFrame;
        },
        userTimeout);
    QVERIFY2(landed,
             qPrintable(QStringLiteral("clicked at %1 s, shown %2 s")
                            .arg(secondsIn(landing), firstShown() ? secondsIn(*firstShown()) : "nothing")));
    VERIFY_CADENCE(*meter, before, everyFrame);
    QVERIFY2(stalls.longestMs() <= windowHoldBoundMs(), qPrintable(QString::number(stalls.longestMs())));
    // The marker follows the position label.
    QTRY_VERIFY_WITH_TIMEOUT(timeline->xOf(session.position()) >= timeline->xOf(landing), userTimeout);
    // The label shows the frame on screen; read at each tick of the position's timer, it is at
    // most a tick behind it. Under the sanitizers a tick comes late.
    if (frameTimingChecked()) {
        const gint64 onScreen = gint64(frameOnScreen(session.element("glimagesink").get()));
        const gint64 labelled = session.position();
        QVERIFY2(
            labelled <= onScreen + oneFrame && labelled >= onScreen - 150 * GST_MSECOND,
            qPrintable(
                QStringLiteral("the label shows %1 s, the screen %2 s").arg(secondsIn(labelled), secondsIn(onScreen))));
    }
}

} // namespace

// The extent is the recording's. A click lands within a frame of where it was made, or at the
// recording's start before it, and play goes on from there; dragged while paused, the picture
// follows the pointer and rests on the frame where it is let go.
void tst_Timeline::clickAndDrag()
{
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    RecordingTimeline *timeline = timelineOf(session);
    QVERIFY(timeline);
    QTRY_VERIFY_WITH_TIMEOUT(timeline->extent().has_value(), userTimeout);
    QCOMPARE(*timeline->extent(), Extent(archiveStart, archiveStart + 60 * second));
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));

    const int inside = timeline->width() * 7 / 10;
    clickAndCheck(session, timeline, inside, timeline->timeAt(inside));
    if (QTest::currentTestFailed())
        return;
    clickAndCheck(session, timeline, 0, archiveStart);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(session.pause());
    FrameLog frames(session.element("glimagesink").get(), "sink");
    const int y = timeline->height() / 2;
    const int from = timeline->xOf(archiveStart + 4 * second);
    const int to = timeline->xOf(archiveStart + 40 * second);
    QTest::mousePress(timeline, Qt::LeftButton, {}, QPoint(from, y));
    std::vector<gint64> shown;
    for (int step = 1; step <= 3; ++step) {
        const int x = from + (to - from) * step / 4;
        frames.clear();
        QMouseEvent move(QEvent::MouseMove, QPoint(x, y), timeline->mapToGlobal(QPoint(x, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(timeline, &move);
        QVERIFY2(QTest::qWaitFor([&] { return frames.count() > 0; }, userTimeout), qPrintable(QString::number(step)));
        shown.push_back(gint64(frames.taken().front().pts));
    }
    frames.clear();
    QTest::mouseRelease(timeline, Qt::LeftButton, {}, QPoint(to, y));
    const gint64 released = timeline->timeAt(to);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0 && std::llabs(gint64(frames.taken().back().pts) - released) <= oneFrame,
                             userTimeout);
    // Each move showed a later frame than the one before.
    QVERIFY(std::is_sorted(shown.begin(), shown.end()) && shown.front() < shown.back());
    QVERIFY(!session.player.isPlaying());
}

// A server whose description gives no range: the extent is the range its PLAY was answered with,
// and a click lands where it points.
void tst_Timeline::extentFromPlayedRanges()
{
    QFETCH_GLOBAL(QString, codec);
    if (codec != QLatin1String("h264"))
        QSKIP("the description and the ranges are the same for every codec");
    Session session(servedWith());
    StallingProxy proxy(session.served.server.port());
    proxy.leaveOutDescribedRanges();
    setPlayerUrl(session.player, QStringLiteral("rtsp://127.0.0.1:%1/replay/RI1_CAM-1-VIDEO-1").arg(proxy.port()));
    QVERIFY(session.open());
    QVERIFY(session.play());
    RecordingTimeline *timeline = timelineOf(session);
    QTRY_VERIFY_WITH_TIMEOUT(timeline->extent().has_value(), userTimeout);
    QCOMPARE(*timeline->extent(), Extent(archiveStart, archiveStart + 60 * second));
    const int inside = timeline->width() * 3 / 10;
    clickAndCheck(session, timeline, inside, timeline->timeAt(inside));
    // The range answered to the click's PLAY lies within the recording: the extent stays.
    QCOMPARE(*timeline->extent(), Extent(archiveStart, archiveStart + 60 * second));
}

// Holes the stream crosses show on the timeline where they are.
void tst_Timeline::holesCrossedAreShown()
{
    // Recorded 0-2 s, 3-5 s, 6-8 s and 9-11 s of the wall clock.
    Session session(servedWith({"--duration", "8", "--gaps", "2,1"}));
    QVERIFY(session.open());
    QVERIFY(session.play());
    RecordingTimeline *timeline = timelineOf(session);
    QTRY_VERIFY_WITH_TIMEOUT(timeline->extent().has_value(), userTimeout);
    QCOMPARE(*timeline->extent(), Extent(archiveStart, archiveStart + 11 * second));
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 6 * second + second / 2; }));
    QTRY_COMPARE_WITH_TIMEOUT(timeline->holes().size(), size_t(2), userTimeout);
    const std::vector<Extent> expected{{archiveStart + 2 * second, archiveStart + 3 * second},
                                       {archiveStart + 5 * second, archiveStart + 6 * second}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const Extent &hole = timeline->holes()[i];
        QVERIFY2(std::llabs(hole.first - expected[i].first) <= GST_MSECOND
                     && std::llabs(hole.second - expected[i].second) <= GST_MSECOND,
                 qPrintable(QStringLiteral("%1 s to %2 s").arg(secondsIn(hole.first), secondsIn(hole.second))));
    }
}

QTEST_MAIN(tst_Timeline)
#include "tst_timeline.moc"
