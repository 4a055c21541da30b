/*
 * Measures how well the player keeps up with a held step-back key and with a timeline drag.
 * stepBackRuns calls run once per repetition, each with a player window of its own, and passes one
 * Figures through them all. A run plays into the recording, pauses, then takes its two
 * measurements in turn. Each has a fresh Arrivals on the video sink's pad, filled as buffers pass
 * and read back as a copy. Both need the paused state, since frames that playback delivered would
 * count as answers to the input.
 */
#include "stepbackrun.h"

#include "inprocess.h"

#include "player/videoplayer.h"
#include "testsupport.h"
#include "timeline/recordingtimeline.h"
#include "xwatch.h"

#include <QApplication>
#include <QMouseEvent>
#include <QMutex>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr gint64 second = GST_SECOND;
// The waits and drag ends below are offsets from this instant, so the recording served has to
// start here.
constexpr gint64 archiveStart = 3974778000 * second;
constexpr int timeoutMs = 20000;
// Ten seconds hold 10000 / 33 = 303 presses; the last is due at 302 * 33 = 9966 ms, just inside
// the tenth second.
constexpr int pressMs = 33;
constexpr int heldSeconds = 10;
constexpr int scrubMs = 5000;

// The frames that reach the sink, by timestamp, with when each came.
class Arrivals
{
public:
    explicit Arrivals(GstElement *sink)
        : pad(gst_element_get_static_pad(sink, "sink"))
    {
        // The callback owns a share of the state rather than pointing at this object, so a buffer
        // still being handled on a streaming thread while the probe is removed has somewhere to
        // write.
        probe = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [state = state](GstPadProbeInfo *info) {
            QMutexLocker lock(&state->mutex);
            state->frames.push_back({nowNs(), gint64(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)))});
            return GST_PAD_PROBE_OK;
        });
    }
    ~Arrivals() { gst_pad_remove_probe(pad.get(), probe); }
    struct Frame
    {
        int64_t at;
        gint64 pts;
    };
    // A copy made under the lock, so the caller can walk it while the probe goes on appending.
    std::vector<Frame> taken() const
    {
        QMutexLocker lock(&state->mutex);
        return state->frames;
    }

private:
    struct State
    {
        QMutex mutex;
        std::vector<Frame> frames;
    };
    GstPadPtr pad;
    std::shared_ptr<State> state = std::make_shared<State>();
    gulong probe = 0;
};

// A full run adds ten entries, one per second, to each held series, but one to each memory and
// scrub series. A run that never gets going adds none.
struct Figures
{
    std::vector<double> pressesPerSecond, newFramesPerSecond, shownShare, residentBeforeMib, residentPeakMib,
        scrubFramesPerSecond;

    QJsonObject json() const
    {
        return {{"held_presses_per_s", toJson(pressesPerSecond)}, {"held_new_frames_per_s", toJson(newFramesPerSecond)},
                {"held_shown_pct", toJson(shownShare)},           {"resident_before_mib", toJson(residentBeforeMib)},
                {"resident_peak_mib", toJson(residentPeakMib)},   {"scrub_frames_per_s", toJson(scrubFramesPerSecond)}};
    }
};

void run(const QString &url, Figures &figures)
{
    VideoPlayer player;
    showWithUrl(player, url);
    PlayerControls controls(player);
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    PlaybackSession *session = player.cameraSessions().front();
    // No frame yet counts as 0 and keeps the wait going. At 30 frames a second, 303 steps back
    // cover 10.1 s, so starting 12 s in keeps them clear of the recording's start.
    if (!QTest::qWaitFor([&] { return session->frameOnScreen().value_or(0) >= archiveStart + 12 * second; },
                         timeoutMs)) {
        std::fprintf(stderr, "stepback: the stream did not play 12 s in\n");
        return;
    }
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // Paused for a second and a half: the frames before the paused one are fetched.
    QTest::qWait(1500);

    // Held down: a press every 33 ms, as a keyboard repeats one; counted second by second.
    {
        const Arrivals arrivals(session->videoSink());
        figures.residentBeforeMib.push_back(double(rssKib(getpid())) / 1024);
        long peak = rssKib(getpid());
        const int64_t start = nowNs();
        const int presses = heldSeconds * 1000 / pressMs;
        std::vector<int64_t> pressed;
        for (int press = 0; press < presses; ++press) {
            // Each press is due at a fixed offset from the start, press 30 at 990 ms, so a slow
            // one delays those after it only until they catch up. Waiting through qWait keeps the
            // event loop turning.
            while (nowNs() - start < int64_t(press) * pressMs * 1000000)
                QTest::qWait(1);
            pressed.push_back(nowNs());
            QTest::keyPress(&player, Qt::Key_Comma, Qt::NoModifier);
            peak = std::max(peak, rssKib(getpid()));
        }
        QTest::keyRelease(&player, Qt::Key_Comma, Qt::NoModifier);
        // Steps still under way get time to finish. Their frames count in no window once the tenth
        // second is over, but the memory they take can still raise the peak.
        QTest::qWait(500);
        figures.residentPeakMib.push_back(double(std::max(peak, rssKib(getpid()))) / 1024);
        std::vector<double> shares;
        // Kept across all ten seconds: a timestamp that arrives again later is not new. The time
        // test comes first below, so a frame is entered only in the window it belongs to.
        std::set<gint64> seen;
        const std::vector<Arrivals::Frame> frames = arrivals.taken();
        for (int at = 0; at < heldSeconds; ++at) {
            const int64_t from = start + int64_t(at) * 1000000000;
            const int64_t to = from + 1000000000;
            const auto pressesThen = std::count_if(pressed.begin(), pressed.end(),
                                                   [&](int64_t time) { return time >= from && time < to; });
            int shown = 0;
            for (const Arrivals::Frame &frame : frames)
                if (frame.at >= from && frame.at < to && seen.insert(frame.pts).second)
                    ++shown;
            figures.pressesPerSecond.push_back(double(pressesThen));
            figures.newFramesPerSecond.push_back(double(shown));
            // 27 new frames for 30 presses give 90. A second can pass 100 when it shows frames
            // asked for in the one before; -1 marks a second without a press.
            shares.push_back(pressesThen > 0 ? 100.0 * shown / double(pressesThen) : -1);
        }
        figures.shownShare.insert(figures.shownShare.end(), shares.begin(), shares.end());
    }

    // A drag of the timeline across 10 s, paused.
    if (auto *timeline = player.findChild<RecordingTimeline *>(QStringLiteral("timeline")); timeline) {
        const Arrivals arrivals(session->videoSink());
        const int y = timeline->height() / 2;
        const int from = timeline->xOf(archiveStart + 20 * second);
        const int to = timeline->xOf(archiveStart + 30 * second);
        QTest::mousePress(timeline, Qt::LeftButton, {}, QPoint(from, y));
        const int64_t start = nowNs();
        while (nowNs() - start < int64_t(scrubMs) * 1000000) {
            // The pointer's place follows the clock, not a count of moves: at 2500 ms it is
            // halfway, however long each move took to handle.
            const double done = double(nowNs() - start) / (double(scrubMs) * 1e6);
            const int x = from + int(double(to - from) * done);
            // A move during a drag carries no button of its own but lists the left one as held.
            QMouseEvent move(QEvent::MouseMove, QPoint(x, y), timeline->mapToGlobal(QPoint(x, y)), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(timeline, &move);
            QTest::qWait(10);
        }
        // Taken before the release, so that a frame the release itself brings is not counted.
        const std::vector<Arrivals::Frame> during = arrivals.taken();
        QTest::mouseRelease(timeline, Qt::LeftButton, {}, QPoint(to, y));
        std::set<gint64> distinct;
        for (const Arrivals::Frame &frame : during)
            distinct.insert(frame.pts);
        // 60 distinct timestamps over the 5 s make 12 a second.
        figures.scrubFramesPerSecond.push_back(double(distinct.size()) / (scrubMs / 1000.0));
    }
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    QTest::qWait(300);
}

} // namespace

QJsonObject stepBackRuns(const QString &url, int runs)
{
    Figures figures;
    for (int i = 0; i < runs; ++i) {
        run(url, figures);
        std::fprintf(stderr, "stepback run %d done\n", i + 1);
    }
    return figures.json();
}
