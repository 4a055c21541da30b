/*
 * Measures playback in a real VideoPlayer window, first with one camera tile and then with
 * several, and returns the figures as JSON. Each pass opens a new window, waits until the tiles
 * draw, and takes CPU and frame counts over one window of time. It then samples how far apart the
 * tiles are and times a forward jump. The order matters: the jump comes last because it disturbs
 * the steady playback that the earlier figures need. Results gather in one Figures per camera
 * count across the runs.
 */
#include "camerasrun.h"

#include "inprocess.h"

#include "player/videoplayer.h"
#include "testsupport.h"
#include "xwatch.h"

#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 archiveStart = 3974778000 * second;
constexpr int timeoutMs = 20000;
constexpr int skewSampleMs = 10000;

// CPU and jump gain one entry per completed run, the frame figures one per tile, and skew one per
// run with several cameras. A run whose tiles never all draw adds nothing, so the lists can be
// shorter than the run count.
struct Figures
{
    std::vector<double> cpu, drawnFps, droppedPct, jump, skewMedian, skewWorst;

    QJsonObject json() const
    {
        return {{"cpu_1x_pct", toJson(cpu)},
                {"drawn_fps_per_tile", toJson(drawnFps)},
                {"dropped_pct_per_tile", toJson(droppedPct)},
                {"jump_ms", toJson(jump)},
                {"skew_median_ms", toJson(skewMedian)},
                {"skew_worst_ms", toJson(skewWorst)}};
    }
};

void run(const QString &firstUrl, int cameras, double cpuSeconds, Figures &figures)
{
    VideoPlayer player;
    player.show();
    setPlayerUrl(player, firstUrl);
    auto *addCamera = player.findChild<QPushButton *>(QStringLiteral("addCameraButton"));
    // Counting starts at 2 because the first address is already set; the click comes before the
    // lookup of the new tile's field.
    for (int camera = 2; camera <= cameras; ++camera) {
        QTest::mouseClick(addCamera, Qt::LeftButton);
        player.findChild<QLineEdit *>(QStringLiteral("cameraUrl%1").arg(camera))->setText(cameraUrl(firstUrl, camera));
    }
    PlayerControls controls(player);
    player.activateWindow();
    (void)QTest::qWaitForWindowExposed(&player);
    QTest::qWait(300);
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    if (!QTest::qWaitFor(
            [&] {
                return everyTileShows(
                    player, [](gint64 frame) { return frame >= archiveStart + 1500 * GST_MSECOND; }, cameras);
            },
            timeoutMs)) {
        std::fprintf(stderr, "cameras: not every tile drew\n");
        return;
    }
    QTest::qWait(1000);

    // Counters are totals since the start, so the figures are differences. Index i pairs both
    // readings, which relies on the sessions keeping their order.
    std::vector<SinkFrames> before;
    for (PlaybackSession *camera : player.cameraSessions())
        before.push_back(sinkFrames(camera->videoSink()));
    const double cpu0 = processCpuSeconds(getpid());
    const int64_t wall0 = nowNs();
    QTest::qWait(int(cpuSeconds * 1000));
    const double wall = double(nowNs() - wall0) / 1e9;
    figures.cpu.push_back(100.0 * (processCpuSeconds(getpid()) - cpu0) / wall);
    for (size_t i = 0; i < before.size(); ++i) {
        const SinkFrames after = sinkFrames(player.cameraSessions()[i]->videoSink());
        const double drawn = after.rendered - before[i].rendered;
        const double dropped = after.dropped - before[i].dropped;
        figures.drawnFps.push_back(drawn / wall);
        // With 140 drawn and 10 dropped this gives 6.7; -1 means that neither counter moved.
        figures.droppedPct.push_back(drawn + dropped > 0 ? 100.0 * dropped / (drawn + dropped) : -1);
    }

    if (cameras > 1) {
        std::vector<double> apart;
        const int64_t start = nowNs();
        while (nowNs() - start < int64_t(skewSampleMs) * 1000000) {
            const std::vector<std::optional<gint64>> frames = framesShown(player);
            // A sample counts only when each tile has a frame; tiles at 5.00 s and 5.04 s give 40
            // ms.
            if (std::all_of(frames.begin(), frames.end(), [](const std::optional<gint64> &f) { return bool(f); })) {
                const auto [low, high] = std::minmax_element(frames.begin(), frames.end());
                apart.push_back(double(**high - **low) / GST_MSECOND);
            }
            QTest::qWait(10);
        }
        std::sort(apart.begin(), apart.end());
        if (!apart.empty()) {
            // For an even count this is the upper middle value: index 2 of 4.
            figures.skewMedian.push_back(apart[apart.size() / 2]);
            figures.skewWorst.push_back(apart.back());
        }
    }

    const std::optional<gint64> shown = player.cameraSessions().front()->frameOnScreen();
    const gint64 from = shown ? *shown : archiveStart;
    const int64_t clicked = nowNs();
    QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
    const bool landed = QTest::qWaitFor(
        [&] {
            return everyTileShows(
                player, [from](gint64 frame) { return frame > from + 9 * second; }, cameras);
        },
        timeoutMs);
    figures.jump.push_back(landed ? double(nowNs() - clicked) / 1e6 : -1);
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    QTest::qWait(300);
}

} // namespace

QJsonObject cameraRuns(const QString &firstUrl, int cameras, int runs, double cpuSeconds)
{
    Figures one, several;
    for (int i = 0; i < runs; ++i) {
        // Alternating the two set-ups spreads slow changes in machine load over both.
        run(firstUrl, 1, cpuSeconds, one);
        run(firstUrl, cameras, cpuSeconds, several);
        std::fprintf(stderr, "cameras run %d done\n", i + 1);
    }
    return {{"cameras", cameras}, {"one", one.json()}, {"several", several.json()}};
}
