#include "cadence.h"
#include "keyrepeat.h"
#include "pipeline/streamclock.h"
#include "stallingproxy.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <atomic>
#include <set>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 oneFrame = gint64(frameTime);

enum class Field { Window, Url, Speed, DateTime };
// Where the mouse pointer rests while a key is pressed.
enum class Pointer { OnVideo, OnControls, OutsideWindow };

QWidget *fieldOf(Session &session, Field field)
{
    switch (field) {
    case Field::Window:
        return session.controls.playPauseButton;
    case Field::Url:
        return session.controls.urlEdit;
    case Field::Speed:
        return session.controls.speedBox;
    case Field::DateTime:
        return session.controls.positionEdit;
    }
    return nullptr;
}

// Frames as they reach the sink, flushes or not, by timestamp.
class SinkFrames
{
public:
    explicit SinkFrames(GstElement *sink)
        : pad(gst_element_get_static_pad(sink, "sink"))
    {
        probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [frames = frames](GstPadProbeInfo *info) {
            QMutexLocker lock(&frames->mutex);
            frames->times.push_back(gint64(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))));
            return GST_PAD_PROBE_OK;
        });
    }
    ~SinkFrames() { gst_pad_remove_probe(pad.get(), probeId); }
    std::vector<gint64> timestamps() const
    {
        QMutexLocker lock(&frames->mutex);
        return frames->times;
    }
    int count() const { return int(timestamps().size()); }

private:
    struct Frames
    {
        QMutex mutex;
        std::vector<gint64> times;
    };
    GstPadPtr pad;
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    gulong probeId;
};

// A digest of a frame's bytes. Of a large one, strips spread over the whole picture: hashing all of
// 1080p would hold each frame on its way to the sink for tens of milliseconds.
QByteArray digestOf(const GstMapInfo &map)
{
    constexpr gsize whole = 1024 * 1024;
    constexpr gsize strips = 128;
    constexpr int strip = 4096;
    const auto *bytes = reinterpret_cast<const char *>(map.data);
    if (map.size <= whole)
        return QCryptographicHash::hash(QByteArray::fromRawData(bytes, int(map.size)), QCryptographicHash::Md5);
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (gsize i = 0; i < strips; ++i)
        hash.addData(bytes + map.size / strips * i, strip);
    return hash.result();
}

// The pictures that reach the sink, by timestamp: a digest of each frame's bytes, and when it came.
class SinkPictures
{
public:
    explicit SinkPictures(GstElement *sink)
        : pad(gst_element_get_static_pad(sink, "sink"))
    {
        probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [pictures = pictures](GstPadProbeInfo *info) {
            const qint64 arrived = pictures->clock.nsecsElapsed();
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
                return GST_PAD_PROBE_OK;
            const QByteArray digest = digestOf(map);
            gst_buffer_unmap(buffer, &map);
            QMutexLocker lock(&pictures->mutex);
            pictures->digests.emplace_back(gint64(GST_BUFFER_PTS(buffer)), digest);
            pictures->arrivals.push_back(arrived);
            return GST_PAD_PROBE_OK;
        });
    }
    ~SinkPictures() { gst_pad_remove_probe(pad.get(), probeId); }
    // The picture with this timestamp, to within a millisecond; empty if none came.
    QByteArray at(gint64 timestamp) const
    {
        QMutexLocker lock(&pictures->mutex);
        for (const auto &[time, digest] : pictures->digests)
            if (std::llabs(time - timestamp) < GST_MSECOND)
                return digest;
        return {};
    }
    QByteArray last() const
    {
        QMutexLocker lock(&pictures->mutex);
        return pictures->digests.empty() ? QByteArray() : pictures->digests.back().second;
    }
    gint64 lastTimestamp() const
    {
        QMutexLocker lock(&pictures->mutex);
        return pictures->digests.empty() ? -1 : pictures->digests.back().first;
    }
    // Every picture so far, in the order they came, and when each came, in ns on since().
    struct Arrival
    {
        gint64 timestamp;
        QByteArray digest;
        qint64 at;
    };
    std::vector<Arrival> arrivals() const
    {
        QMutexLocker lock(&pictures->mutex);
        std::vector<Arrival> all;
        for (size_t i = 0; i < pictures->digests.size(); ++i)
            all.push_back({pictures->digests[i].first, pictures->digests[i].second, pictures->arrivals[i]});
        return all;
    }
    qint64 since() const { return pictures->clock.nsecsElapsed(); }

private:
    struct Pictures
    {
        Pictures() { clock.start(); }
        QMutex mutex;
        QElapsedTimer clock;
        std::vector<std::pair<gint64, QByteArray>> digests;
        std::vector<qint64> arrivals;
    };
    GstPadPtr pad;
    std::shared_ptr<Pictures> pictures = std::make_shared<Pictures>();
    gulong probeId;
};

// The pipeline is at rest in the paused state: a step has finished, and nothing more comes.
bool pausedAtRest(Session &session)
{
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // The pipeline asked each time: one the server left unanswered is replaced.
    const bool atRest = QTest::qWaitFor(
        [&] {
            GstElement *pipeline = session.player.currentPipeline();
            return pipeline && gst_element_get_state(pipeline, &state, &pending, 0) != GST_STATE_CHANGE_FAILURE
                && state == GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING;
        },
        userTimeout);
    if (!atRest)
        qWarning("not paused at rest: %s, pending %s", gst_element_state_get_name(state),
                 gst_element_state_get_name(pending));
    return atRest;
}

// Plays until half a second in, so that the stream is well under way.
bool playHalfASecondIn(Session &session)
{
    return session.open() && session.play()
        && session.waitForPosition([](gint64 now) { return now >= archiveStart + second / 2; });
}

// Plays three seconds in, so that steps back cross key frames, and pauses there.
bool pauseThreeSecondsIn(Session &session)
{
    if (!session.open() || !session.play()
        || !session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }))
        return false;
    session.click(session.controls.playPauseButton);
    return pausedAtRest(session);
}

// When each press of a shortcut's key came to the window, held down or not, on a picture log's clock.
class ShortcutPresses : public QObject
{
public:
    ShortcutPresses(const QKeySequence &key, const SinkPictures &clock)
        : key(key)
        , clock(clock)
    {
        qApp->installEventFilter(this);
    }
    ~ShortcutPresses() override { qApp->removeEventFilter(this); }
    std::vector<qint64> times() const { return pressed; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Shortcut && static_cast<QShortcutEvent *>(event)->key() == key)
            pressed.push_back(clock.since());
        return false;
    }

private:
    QKeySequence key;
    const SinkPictures &clock;
    std::vector<qint64> pressed;
};

// Six seconds of 1080p, a key frame every second.
QStringList fullHdRecording()
{
    return {QStringLiteral("--duration"), QStringLiteral("6"),        QStringLiteral("--width"),
            QStringLiteral("1920"),       QStringLiteral("--height"), QStringLiteral("1080")};
}

// Plays 3.5 s in and pauses there, with the pictures play showed, until the frames before the
// paused one have been fetched beside the stream.
// playsAtPause gives the server's count of PLAY requests as the window paused.
bool pauseWarmAt3500(Session &session, std::unique_ptr<SinkPictures> &played, int *playsAtPause = nullptr)
{
    if (!session.open() || !session.play())
        return false;
    const GstElementPtr sink = session.element("glimagesink");
    played = std::make_unique<SinkPictures>(sink.get());
    if (!session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second + second / 2; }))
        return false;
    LogCapture log;
    if (playsAtPause)
        *playsAtPause = session.requests(QStringLiteral("PLAY")).size();
    session.click(session.controls.playPauseButton);
    const bool warm
        = pausedAtRest(session)
        && QTest::qWaitFor(
              [&] { return !log.debugLines().filter(QStringLiteral("frames beside the stream, kept")).isEmpty(); },
              userTimeout);
    if (!warm)
        std::fprintf(stderr, "not warm:\n%s\n",
                     qPrintable(log.debugLines().filter(QStringLiteral("    ")).join(QLatin1Char('\n'))));
    return warm;
}

// The GOPs, a second each, that frames of these times lie in.
int gopsOf(const std::vector<gint64> &times)
{
    std::set<gint64> gops;
    for (gint64 time : times)
        gops.insert((time - archiveStart + GST_MSECOND) / second);
    return int(gops.size());
}

// Press to frame, in ms: the median, the 95th percentile and the slowest.
void reportWaits(const char *direction, std::vector<qint64> waits)
{
    if (waits.empty())
        return;
    std::sort(waits.begin(), waits.end());
    qInfo("press to frame, %s: median %lld ms, 95th percentile %lld ms, slowest %lld ms", direction,
          waits[waits.size() / 2], waits[waits.size() * 95 / 100], waits.back());
}

// The label shows the frame's time; the packets' clock and the timestamps round differently.
bool showsTime(Session &session, gint64 time)
{
    return QTest::qWaitFor([&] { return std::llabs(session.position() - time) <= GST_USECOND; }, userTimeout);
}

bool oneFrameApart(gint64 from, gint64 to, int frames)
{
    return std::llabs(to - from - frames * oneFrame) < GST_MSECOND;
}

QStringList snapshotsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("snapshot-*")}, QDir::Files | QDir::Hidden);
}

// Runs in another current folder, and goes back to the one before.
class CurrentFolder
{
public:
    explicit CurrentFolder(const QString &folder)
        : previous(QDir::currentPath())
    {
        QDir::setCurrent(folder);
    }
    ~CurrentFolder() { QDir::setCurrent(previous); }

private:
    QString previous;
};

// Whether a packet with the replay header's T flag, which marks the last of a range, has reached
// the RTSP source's RTP manager.
bool hasRangeEndFlag(GstBuffer *packet)
{
    constexpr guint8 extensionBit = 0x10;
    constexpr guint8 terminalFlag = 1 << 4;
    GstMapInfo map;
    if (!gst_buffer_map(packet, &map, GST_MAP_READ))
        return false;
    bool terminal = false;
    const gsize header = 12 + 4 * gsize(map.size > 0 ? map.data[0] & 0x0f : 0);
    // The extension's profile and length, then an NTP timestamp, then the flags.
    if (map.size > header + 12 && map.data[0] & extensionBit && map.data[header] == 0xAB
        && map.data[header + 1] == 0xAC)
        terminal = map.data[header + 4 + 8] & terminalFlag;
    gst_buffer_unmap(packet, &map);
    return terminal;
}

} // namespace

Q_DECLARE_METATYPE(Field)
Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Pointer)

// Going through a recording as people do: the keys of desktop players, and a snapshot of the
// frame on screen.
class tst_FrameReview : public QObject
{
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
    void stepOverLostFrame_data();
    void stepOverLostFrame();
    void stepAcrossHole();
    void stepsAfterSeekWhilePaused_data();
    void stepsAfterSeekWhilePaused();
    void steppedPictureIsThePlayedOne_data();
    void steppedPictureIsThePlayedOne();
    void stepsBack_data();
    void stepsBack();
    void stepBackFromFirstFrame();
    void stepsAsSoonAsDrawn();
    void quickPressesBack();
    void stepsBackAhead_data();
    void stepsBackAhead();
    void firstStepBackAfterPause();
    void playAfterWarmPause();
    void fetchCancelledInFlight_data();
    void fetchCancelledInFlight();
    void playAfterSteps_data();
    void playAfterSteps();
    void stepAfterReverse();
    void playAfterTheFetchRanOut();
    void keys_data();
    void keys();
    void keysWherePointerRests_data();
    void keysWherePointerRests();
    void snapshotSavesTheFrame();
    void snapshotThatCannotBeWritten();
    void snapshotWithoutFrame();
};

void tst_FrameReview::keys_data()
{
    QTest::addColumn<Field>("focus");
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QString>("line"); // the first log line of the key's slot
    QTest::addColumn<bool>("fires");

    QTest::newRow("Space: pause") << Field::Window << Qt::Key_Space << "toggle: play --> pause" << true;
    QTest::newRow("Right: + 10s") << Field::Window << Qt::Key_Right << "[seekForward10] seek called" << true;
    QTest::newRow("Left: - 10s") << Field::Window << Qt::Key_Left << "[seekBackward10] seek called" << true;
    QTest::newRow(".: next frame") << Field::Window << Qt::Key_Period << "Next frame (forward)" << true;
    QTest::newRow("S: snapshot") << Field::Window << Qt::Key_S << "Snapshot" << true;
    QTest::newRow("Space in the URL") << Field::Url << Qt::Key_Space << "toggle: play --> pause" << false;
    QTest::newRow("S in the URL") << Field::Url << Qt::Key_S << "Snapshot" << false;
    QTest::newRow("Left in the URL") << Field::Url << Qt::Key_Left << "[seekBackward10] seek called" << false;
    QTest::newRow(",: previous frame") << Field::Window << Qt::Key_Comma << "Next frame (backward)" << true;
    QTest::newRow(", in the URL") << Field::Url << Qt::Key_Comma << "Next frame (backward)" << false;
    QTest::newRow(". in the speed") << Field::Speed << Qt::Key_Period << "Next frame (forward)" << false;
    QTest::newRow("Right in the date and time")
        << Field::DateTime << Qt::Key_Right << "[seekForward10] seek called" << false;
}

void tst_FrameReview::steps_data()
{
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<bool>("fromPlaying");
    QTest::addColumn<int>("presses");
    QTest::addColumn<bool>("quick"); // pressed without waiting for the frames

    const QStringList small{QStringLiteral("--duration"), QStringLiteral("60")};
    // Short, as the server encodes its recording as it starts: 3 s of play and 2 s of steps.
    const QStringList hd{QStringLiteral("--duration"), QStringLiteral("6"),        QStringLiteral("--width"),
                         QStringLiteral("1280"),       QStringLiteral("--height"), QStringLiteral("720")};
    const QStringList fullHd = fullHdRecording();
    QTest::newRow("from playing, 60 presses") << small << true << 60 << false;
    QTest::newRow("from paused, 60 presses") << small << false << 60 << false;
    // The sizes time the press at what cameras record; under the sanitizers nothing is timed, and
    // the player takes the same path at every size.
    if (frameTimingChecked()) {
        QTest::newRow("from paused, 60 presses, 720p") << hd << false << 60 << false;
        QTest::newRow("from paused, 60 presses, 1080p") << fullHd << false << 60 << false;
    }
    QTest::newRow("ten quick presses") << small << false << 10 << true;
}

// Each press shows exactly the neighbouring frame, across key frames, and nothing moves between
// presses; the label follows each frame.
void tst_FrameReview::steps()
{
    QFETCH(QStringList, server);
    QFETCH(bool, fromPlaying);
    QFETCH(int, presses);
    QFETCH(bool, quick);

    Session session(server);
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Seconds in, so that steps back cross key frames.
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));
    if (!fromPlaying) {
        session.click(session.controls.playPauseButton);
        QVERIFY(pausedAtRest(session));
    }
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 start = gint64(frameOnScreen(sink.get()));
    const SinkFrames frames(sink.get());
    QPushButton *button = session.controls.nextFrameButton;

    std::vector<gint64> shown;
    std::vector<qint64> waits;
    int early = 0; // frames already past the gate, from playing, when the first press came
    QImage before = grab(session.controls.videoWidget);
    for (int press = 0; press < presses; ++press) {
        QElapsedTimer pressed;
        pressed.start();
        // Nothing moved since the last press; from playing, frames go on coming until the first.
        const int seen = frames.count();
        if (!quick && !(fromPlaying && press == 0))
            QCOMPARE(seen, early + press);
        session.click(button);
        if (quick)
            continue;
        // From playing, a frame may pass the open gate as the first press comes: the step is the
        // last frame to come, the one the label shows.
        const bool settling = fromPlaying && press == 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return frames.count() > seen
                             && (!settling
                                 || std::llabs(session.position() - frames.timestamps().back()) <= GST_USECOND);
                     },
                     userTimeout),
                 qPrintable(QString::number(press)));
        if (settling)
            early = frames.count() - 1;
        waits.push_back(pressed.elapsed());
        shown.push_back(frames.timestamps().back());
        QVERIFY2(showsTime(session, shown.back()), qPrintable(QString::number(session.position() - shown.back())));
        if (press < 3) {
            QImage after;
            QTRY_VERIFY_WITH_TIMEOUT((after = grab(session.controls.videoWidget)) != before, userTimeout);
            before = after;
        }
    }
    // Every press counts, and then the server pauses with nothing more drawn.
    QTRY_COMPARE_WITH_TIMEOUT(frames.count(), early + presses, userTimeout);
    QVERIFY(pausedAtRest(session));
    QCOMPARE(frames.count(), early + presses);
    if (quick)
        shown = frames.timestamps();
    QVERIFY(showsTime(session, shown.back()));
    // From paused, the first press shows the frame after the one on screen.
    if (!fromPlaying)
        QVERIFY2(oneFrameApart(start, shown.front(), 1), qPrintable(QString::number(shown.front() - start)));
    // Neighbours in display order, one frame time apart: no gap, no repeat, across key frames.
    for (size_t i = 1; i < shown.size(); ++i)
        QVERIFY2(oneFrameApart(shown[i - 1], shown[i], 1),
                 qPrintable(QStringLiteral("press %1: %2 ns").arg(i).arg(shown[i] - shown[i - 1])));
    reportWaits("forward", waits);
}

void tst_FrameReview::stepOverLostFrame_data()
{
    QTest::addColumn<bool>("quick"); // the presses after the lost frame made without waiting
    QTest::newRow("one press at a time") << false;
    QTest::newRow("presses made at once") << true;
}

// A frame lost on its way, as a packet can be around a pause of the server: the press that wants
// it still shows it, and the presses after it go on one frame at a time.
void tst_FrameReview::stepOverLostFrame()
{
    QFETCH(bool, quick);
    Session session;
    QVERIFY(pauseThreeSecondsIn(session));
    const GstElementPtr sink = session.element("glimagesink");
    const SinkFrames frames(sink.get());
    const auto press = [&] { session.click(session.controls.nextFrameButton); };
    const auto drawn = [&](int count) { return QTest::qWaitFor([&] { return frames.count() >= count; }, userTimeout); };
    press();
    QVERIFY(drawn(1));
    press();
    QVERIFY(drawn(2));

    // The next frame to leave the queue after the decoder never reaches the gate. Frames already
    // in the queue, as many as the presses, would pass its input unseen.
    const GstElementPtr queue = session.element("queue2");
    const GstPadPtr pad(gst_element_get_static_pad(queue.get(), "src"));
    const auto dropped = std::make_shared<std::atomic<bool>>(false);
    const gulong probe = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [dropped](GstPadProbeInfo *) {
        return dropped->exchange(true) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    });
    LogCapture log;
    for (int count = 3; count <= 8; ++count) {
        press();
        QVERIFY2(quick || drawn(count), qPrintable(QString::number(count)));
    }
    QVERIFY(drawn(8));
    gst_pad_remove_probe(pad.get(), probe);
    QVERIFY(*dropped);
    QVERIFY(pausedAtRest(session));
    const std::vector<gint64> shown = frames.timestamps();
    QCOMPARE(int(shown.size()), 8);
    for (size_t i = 1; i < shown.size(); ++i)
        QVERIFY2(oneFrameApart(shown[i - 1], shown[i], 1),
                 qPrintable(QStringLiteral("press %1: %2 ns").arg(i).arg(shown[i] - shown[i - 1])));
    QVERIFY(showsTime(session, shown.back()));
    // Drawn, not only handed to the sink.
    QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), GstClockTime(shown.back()), userTimeout);
    // Once, for a frame that a press after the drop showed.
    const QString missing = QStringLiteral("    a gap before the next frame, seeking to the frame at ");
    const QStringList lines = log.debugLines().filter(missing);
    QVERIFY2(lines.size() == 1, qPrintable(log.debugLines().join(QLatin1Char('\n'))));
    const gint64 fetched = lines.front().mid(missing.size()).toLongLong();
    QVERIFY2(std::any_of(shown.begin() + 2, shown.end(),
                         [fetched](gint64 frame) { return std::llabs(frame - fetched) < GST_MSECOND; }),
             qPrintable(lines.front()));
}

// A hole in the recording looks like a lost frame to the gate: the step fetches once more, and
// lands on the first frame after the hole.
void tst_FrameReview::stepAcrossHole()
{
    // Recorded 0-2 s and 3-5 s of the wall clock.
    Session session(
        {QStringLiteral("--duration"), QStringLiteral("4"), QStringLiteral("--gaps"), QStringLiteral("2,1")});
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    session.click(session.controls.playPauseButton);
    QVERIFY(pausedAtRest(session));
    const GstElementPtr sink = session.element("glimagesink");
    const SinkFrames frames(sink.get());
    LogCapture log;
    const gint64 lastBefore = archiveStart + 2 * second - oneFrame;
    const gint64 firstAfter = archiveStart + 3 * second;
    while (frames.count() == 0 || frames.timestamps().back() < firstAfter + 3 * oneFrame) {
        const int seen = frames.count();
        QVERIFY2(seen < 40, "the steps never got past the hole");
        session.click(session.controls.nextFrameButton);
        QVERIFY2(QTest::qWaitFor([&] { return frames.count() > seen; }, userTimeout),
                 qPrintable(QString::number(seen)));
    }
    const std::vector<gint64> shown = frames.timestamps();
    const auto near = [](gint64 time, gint64 expected) { return std::llabs(time - expected) < GST_MSECOND; };
    int crossings = 0;
    for (size_t i = 1; i < shown.size(); ++i) {
        const bool acrossHole = near(shown[i - 1], lastBefore) && near(shown[i], firstAfter);
        crossings += acrossHole;
        QVERIFY2(acrossHole || oneFrameApart(shown[i - 1], shown[i], 1),
                 qPrintable(QStringLiteral("press %1: %2 ns").arg(i).arg(shown[i] - shown[i - 1])));
    }
    QCOMPARE(crossings, 1);
    QVERIFY(showsTime(session, shown.back()));
    // Drawn, not only handed to the sink.
    QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), GstClockTime(shown.back()), userTimeout);
    QCOMPARE(
        log.debugLines().filter(QStringLiteral("    a gap before the next frame, seeking to the frame at ")).size(), 1);
}

Q_DECLARE_METATYPE(std::function<void(Session &)>)

void tst_FrameReview::stepsAfterSeekWhilePaused_data()
{
    using Action = std::function<void(Session &)>;
    QTest::addColumn<Action>("action");
    QTest::addColumn<gint64>("moved");    // where the action takes the stream from the frame on screen
    QTest::addColumn<gint64>("pausedAt"); // into the recording, far enough for the action

    QTest::newRow("+ 10s") << Action([](Session &s) { s.click(s.controls.forwardButton); }) << 10 * second
                           << 2 * second;
    QTest::newRow("- 10s") << Action([](Session &s) { s.click(s.controls.backButton); }) << -10 * second << 12 * second;
    QTest::newRow("typed position") << Action([](Session &s) { s.typeDateTime(archiveStart + 20 * second); })
                                    << gint64(-1) << 2 * second;
    QTest::newRow("speed 2") << Action([](Session &s) { s.controls.speedBox->setValue(2); }) << gint64(0) << 2 * second;
    QTest::newRow("Intra") << Action([](Session &s) { s.chooseFrameMode(QStringLiteral("Intra")); }) << gint64(0)
                           << 2 * second;
}

// The next press steps from where the action took the stream, however it was made.
void tst_FrameReview::stepsAfterSeekWhilePaused()
{
    QFETCH(std::function<void(Session &)>, action);
    QFETCH(gint64, moved);
    QFETCH(gint64, pausedAt);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Taken there, rather than played there in real time.
    if (pausedAt > 3 * second)
        session.typeDateTime(archiveStart + pausedAt - second);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= archiveStart + pausedAt; }));
    session.click(session.controls.playPauseButton);
    QVERIFY(pausedAtRest(session));
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 start = gint64(frameOnScreen(sink.get()));
    action(session);
    gint64 from = start;
    if (moved != 0) {
        // Paused, a jump or a typed position shows its frame at once. The jump counts from the
        // position the pipeline reports, which may lie a frame from the one on screen.
        const gint64 expected = moved == -1 ? archiveStart + 20 * second : start + moved;
        QTRY_VERIFY_WITH_TIMEOUT(std::llabs(gint64(frameOnScreen(sink.get())) - expected) <= 2 * oneFrame, userTimeout);
        from = gint64(frameOnScreen(sink.get()));
        QTRY_VERIFY_WITH_TIMEOUT(showsTime(session, from), userTimeout);
    }
    const SinkFrames frames(sink.get());
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, userTimeout);
    QVERIFY(pausedAtRest(session));
    const gint64 shown = gint64(frames.timestamps().back());
    QVERIFY2(oneFrameApart(from, shown, 1), qPrintable(QString::number(shown - from)));
    QVERIFY(showsTime(session, shown));
}

void tst_FrameReview::steppedPictureIsThePlayedOne_data()
{
    QTest::addColumn<int>("frame"); // within the second, whose first frame is a key frame

    QTest::newRow("key frame") << 0;
    QTest::newRow("after the key frame") << 1;
    QTest::newRow("middle of the GOP") << 14;
    QTest::newRow("last of the GOP") << 29;
}

// A step that fetches its frame again, from the key frame before it, shows the very picture that
// play showed at that time, not a neighbour of it with the target's time.
void tst_FrameReview::steppedPictureIsThePlayedOne()
{
    QFETCH(int, frame);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    const GstElementPtr sink = session.element("glimagesink");
    const SinkPictures played(sink.get());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));
    session.click(session.controls.playPauseButton);
    QVERIFY(pausedAtRest(session));
    const gint64 target = archiveStart + 2 * second + frame * oneFrame;
    const QByteArray expected = played.at(target);
    QVERIFY(!expected.isEmpty());

    // Paused, the typed position shows its frame at once, fetched as a step's is.
    const SinkPictures stepped(sink.get());
    session.typeDateTime(target);
    QTRY_VERIFY_WITH_TIMEOUT(!stepped.last().isEmpty() && std::llabs(stepped.lastTimestamp() - target) < GST_MSECOND,
                             userTimeout);
    QCOMPARE(stepped.last().toHex(), expected.toHex());
    // And the press after it, which the frames already on their way serve.
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(stepped.lastTimestamp() > target, userTimeout);
    QCOMPARE(stepped.last().toHex(), played.at(stepped.lastTimestamp()).toHex());
}

void tst_FrameReview::stepsBack_data()
{
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<bool>("fromPlaying");

    const QStringList small{QStringLiteral("--duration"), QStringLiteral("60")};
    const QStringList fullHd{QStringLiteral("--duration"), QStringLiteral("6"),        QStringLiteral("--width"),
                             QStringLiteral("1920"),       QStringLiteral("--height"), QStringLiteral("1080")};
    QTest::newRow("from paused, 60 presses") << small << false;
    QTest::newRow("from playing, 60 presses") << small << true;
    if (frameTimingChecked())
        QTest::newRow("from paused, 60 presses, 1080p") << fullHd << false;
}

// Each press of "|<" shows exactly the frame before, across key frames, with the picture that
// play showed at its time; then ">|" goes forward again from there.
void tst_FrameReview::stepsBack()
{
    QFETCH(QStringList, server);
    QFETCH(bool, fromPlaying);
    constexpr int presses = 60;

    Session session(server);
    QVERIFY(session.open());
    QVERIFY(session.play());
    const GstElementPtr sink = session.element("glimagesink");
    const SinkPictures played(sink.get());
    // Far enough in that the steps back cross key frames over pictures play showed.
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));
    if (!fromPlaying) {
        session.click(session.controls.playPauseButton);
        QVERIFY(pausedAtRest(session));
    }
    const SinkPictures stepped(sink.get());
    const int playsBefore = session.requests(QStringLiteral("PLAY")).size();
    std::vector<gint64> shown;
    std::vector<qint64> waits;
    for (int press = 0; press < presses; ++press) {
        QElapsedTimer pressed;
        pressed.start();
        const gint64 before = stepped.lastTimestamp();
        session.click(session.controls.previousFrameButton);
        // From playing, frames may still pass before the first press takes hold: the step is the
        // one the label shows.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const gint64 last = stepped.lastTimestamp();
                         return last >= 0 && (press > 0 || last != before) && (press == 0 || last < before)
                             && std::llabs(session.position() - last) <= GST_USECOND;
                     },
                     userTimeout),
                 qPrintable(QString::number(press)));
        waits.push_back(pressed.elapsed());
        shown.push_back(stepped.lastTimestamp());
        QCOMPARE(stepped.last().toHex(), played.at(shown.back()).toHex());
        // Drawn, not only handed to the sink.
        QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), GstClockTime(shown.back()), userTimeout);
    }
    QVERIFY(pausedAtRest(session));
    for (size_t i = 1; i < shown.size(); ++i)
        QVERIFY2(oneFrameApart(shown[i - 1], shown[i], -1),
                 qPrintable(QStringLiteral("press %1: %2 ns").arg(i).arg(shown[i] - shown[i - 1])));
    // Two seconds back cross two key frames at most: a GOP is fetched once, not at every press, and
    // the one before the last GOP stepped into is fetched ahead of the presses.
    const int fetches = session.requests(QStringLiteral("PLAY")).size() - playsBefore;
    QVERIFY2(fetches <= 4,
             qPrintable(session.requests(QStringLiteral("PLAY")).mid(playsBefore).join(QLatin1Char('\n'))));

    // Forward again, from the frame on screen, through the frames kept and on past them.
    for (int press = 0; press < 35; ++press) {
        const gint64 before = stepped.lastTimestamp();
        session.click(session.controls.nextFrameButton);
        QTRY_VERIFY_WITH_TIMEOUT(stepped.lastTimestamp() > before, userTimeout);
        QVERIFY2(oneFrameApart(before, stepped.lastTimestamp(), 1),
                 qPrintable(QStringLiteral("press %1: %2 ns").arg(press).arg(stepped.lastTimestamp() - before)));
        QCOMPARE(stepped.last().toHex(), played.at(stepped.lastTimestamp()).toHex());
        QVERIFY(showsTime(session, stepped.lastTimestamp()));
        QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), GstClockTime(stepped.lastTimestamp()), userTimeout);
    }

    reportWaits("backward", waits);
}

// Each press as soon as the frame before it reaches the sink, before the window has heard of it,
// after a jump that landed between two frames: forward, then back over the same frames and on
// across key frames.
void tst_FrameReview::stepsAsSoonAsDrawn()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));
    session.click(session.controls.forwardButton);
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 13 * second; }));
    session.click(session.controls.playPauseButton);
    QVERIFY(pausedAtRest(session));
    const GstElementPtr sink = session.element("glimagesink");
    const SinkFrames frames(sink.get());
    for (const auto &[later, presses] : {std::pair{true, 40}, std::pair{false, 80}}) {
        QPushButton *button = later ? session.controls.nextFrameButton : session.controls.previousFrameButton;
        const QString direction = later ? QStringLiteral("forward") : QStringLiteral("back");
        for (int press = 0; press < presses; ++press) {
            const std::vector<gint64> before = frames.timestamps();
            session.click(button);
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             const std::vector<gint64> now = frames.timestamps();
                             return now.size() > before.size()
                                 && (before.empty()
                                     || (later ? now.back() > before.back() : now.back() < before.back()));
                         },
                         userTimeout),
                     qPrintable(QStringLiteral("%1, press %2").arg(direction).arg(press)));
            const gint64 shown = frames.timestamps().back();
            if (!before.empty())
                QVERIFY2(
                    oneFrameApart(before.back(), shown, later ? 1 : -1),
                    qPrintable(
                        QStringLiteral("%1, press %2: %3 ns").arg(direction).arg(press).arg(shown - before.back())));
        }
    }
    QVERIFY(showsTime(session, frames.timestamps().back()));
}

// Presses of "|<" faster than the first one's frame can come all count, from one fetch: another
// fetch at each press would cut the one before short.
void tst_FrameReview::quickPressesBack()
{
    constexpr int presses = 10;
    Session session;
    QVERIFY(pauseThreeSecondsIn(session));
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 start = gint64(frameOnScreen(sink.get()));
    const int playsBefore = session.requests(QStringLiteral("PLAY")).size();
    for (int press = 0; press < presses; ++press)
        session.click(session.controls.previousFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(oneFrameApart(start, gint64(frameOnScreen(sink.get())), -presses), userTimeout);
    QVERIFY(showsTime(session, gint64(frameOnScreen(sink.get()))));
    QVERIFY(pausedAtRest(session));
    QVERIFY(oneFrameApart(start, gint64(frameOnScreen(sink.get())), -presses));
    // One fetch, one more where the ten frames cross a key frame, and the GOP before that one,
    // fetched ahead of the presses.
    const int fetches = session.requests(QStringLiteral("PLAY")).size() - playsBefore;
    QVERIFY2(fetches <= 3,
             qPrintable(session.requests(QStringLiteral("PLAY")).mid(playsBefore).join(QLatin1Char('\n'))));
}

void tst_FrameReview::stepsBackAhead_data()
{
    QTest::addColumn<int>("spacingMs"); // between presses; 0 holds the key down

    QTest::newRow("one press every 150 ms") << 150;
    QTest::newRow("one press every 33 ms") << 33;
    QTest::newRow("the key held") << 0;
}

// At 1080p, every "|<" draws its frame at once, across key frames, and the very picture play
// showed: the frames before the earliest kept are fetched a GOP ahead of the presses.
void tst_FrameReview::stepsBackAhead()
{
    QFETCH(int, spacingMs);
    constexpr int presses = 90;
    constexpr qint64 bound = 100 * 1000 * 1000; // ns, press to frame

    Session session(fullHdRecording());
    std::unique_ptr<SinkPictures> played;
    QVERIFY(pauseWarmAt3500(session, played));
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 start = gint64(frameOnScreen(sink.get()));
    const int playsBefore = session.requests(QStringLiteral("PLAY")).size();
    const SinkPictures stepped(sink.get());
    std::vector<qint64> pressedAt;
    // Until the last repeat, which may come after the key is let go, has been taken.
    std::unique_ptr<ShortcutPresses> repeats;
    if (spacingMs > 0) {
        for (int press = 0; press < presses; ++press) {
            while (stepped.since() < press * qint64(spacingMs) * 1000 * 1000)
                QTest::qWait(1);
            pressedAt.push_back(stepped.since());
            session.click(session.controls.previousFrameButton);
        }
    } else {
        session.player.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&session.player));
        QVERIFY(setKeyRepeat(250, 33));
        repeats = std::make_unique<ShortcutPresses>(Qt::Key_Comma, stepped);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("comma")}), 0);
        QTest::qWait(2000);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("comma")}), 0);
    }
    QVERIFY(pausedAtRest(session));
    if (repeats) {
        pressedAt = repeats->times();
        QVERIFY2(pressedAt.size() >= 30, qPrintable(QString::number(pressedAt.size())));
    }
    const std::vector<SinkPictures::Arrival> drawn = stepped.arrivals();
    // Every press, and every repeat of the key held, drew its frame.
    QCOMPARE(drawn.size(), spacingMs > 0 ? size_t(presses) : pressedAt.size());
    std::vector<gint64> times;
    std::vector<qint64> waits;
    std::vector<qint64> gaps;
    for (size_t i = 0; i < drawn.size(); ++i) {
        times.push_back(drawn[i].timestamp);
        QVERIFY2(oneFrameApart(i == 0 ? start : drawn[i - 1].timestamp, drawn[i].timestamp, -1),
                 qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(drawn[i].timestamp - archiveStart)));
        QCOMPARE(drawn[i].digest.toHex(), played->at(drawn[i].timestamp).toHex());
        // From the press, or the repeat, as it came to the window.
        const qint64 wait = drawn[i].at - pressedAt[i];
        waits.push_back(wait / 1000 / 1000);
        if (frameTimingChecked())
            QVERIFY2(wait <= bound, qPrintable(QStringLiteral("frame %1 after %2 ms").arg(i).arg(wait / 1000 / 1000)));
        // Held, how far apart the frames came, after the desktop's repeat delay: the repeats'
        // own spacing, which the X server keeps, is in it.
        if (spacingMs == 0 && i > 1)
            gaps.push_back((drawn[i].at - drawn[i - 1].at) / 1000 / 1000);
    }
    reportWaits(spacingMs > 0 ? "backward" : "backward, key held", waits);
    reportWaits("backward, key held, frame to frame", gaps);
    // One fetch for each GOP stepped into, beside the stream; the stream itself only resumes.
    const QStringList plays = session.requests(QStringLiteral("PLAY")).mid(playsBefore);
    const int fetches = int(plays.size() - plays.filter(QStringLiteral(" Range=- ")).size());
    QVERIFY2(fetches <= gopsOf(times),
             qPrintable(QStringLiteral("%1 fetches, %2 GOPs: %3")
                            .arg(fetches)
                            .arg(gopsOf(times))
                            .arg(plays.join(QLatin1Char('\n')))));
}

// Paused for a second, the window has fetched the frames before its frame, once: the first "|<"
// is a redraw.
void tst_FrameReview::firstStepBackAfterPause()
{
    Session session(fullHdRecording());
    std::unique_ptr<SinkPictures> played;
    int playsAtPause = 0;
    QVERIFY(pauseWarmAt3500(session, played, &playsAtPause));
    // One fetch for the pause, however long it lasts.
    const int playsWhenWarm = session.requests(QStringLiteral("PLAY")).size();
    QCOMPARE(playsWhenWarm - playsAtPause, 1);
    QTest::qWait(1500);
    QCOMPARE(session.requests(QStringLiteral("PLAY")).size(), playsWhenWarm);
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 start = gint64(frameOnScreen(sink.get()));
    const SinkPictures stepped(sink.get());
    const qint64 pressed = stepped.since();
    session.click(session.controls.previousFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(!stepped.arrivals().empty(), userTimeout);
    const SinkPictures::Arrival first = stepped.arrivals().front();
    QVERIFY(oneFrameApart(start, first.timestamp, -1));
    QCOMPARE(first.digest.toHex(), played->at(first.timestamp).toHex());
    qInfo("press to frame after a pause: %lld ms", (first.at - pressed) / 1000 / 1000);
    if (frameTimingChecked())
        QVERIFY2(first.at - pressed <= 100 * 1000 * 1000,
                 qPrintable(QString::number((first.at - pressed) / 1000 / 1000)));
}

// The frames fetched while paused hold the stream as a step does: play goes on from the paused
// frame, every frame drawn.
void tst_FrameReview::playAfterWarmPause()
{
    Session session;
    std::unique_ptr<SinkPictures> played;
    QVERIFY(pauseWarmAt3500(session, played));
    const GstElementPtr sink = session.element("glimagesink");
    const gint64 paused = gint64(frameOnScreen(sink.get()));
    const SinkPictures after(sink.get());
    session.click(session.controls.playPauseButton);
    QVERIFY(session.waitForPosition([paused](gint64 now) { return now > paused + second; }));
    const std::vector<SinkPictures::Arrival> drawn = after.arrivals();
    QVERIFY2(drawn.size() >= 20, qPrintable(QString::number(drawn.size())));
    // The paused frame, or the one after it; timestamps round to the nanosecond.
    QVERIFY2(drawn.front().timestamp >= paused && drawn.front().timestamp <= paused + oneFrame + GST_USECOND,
             qPrintable(QString::number(drawn.front().timestamp - paused)));
    for (size_t i = 1; i < drawn.size(); ++i)
        QVERIFY2(oneFrameApart(drawn[i - 1].timestamp, drawn[i].timestamp, 1),
                 qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(drawn[i].timestamp - archiveStart)));
}

void tst_FrameReview::fetchCancelledInFlight_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("play") << QStringLiteral("play");
    QTest::newRow("typed time") << QStringLiteral("typed time");
    QTest::newRow("stop") << QStringLiteral("stop");
}

// The pause's fetch, left unanswered by the server, is let go by play, a seek or a stop: its
// session closes within the teardown's wait for such a server, rather than staying open until the
// source gives up on it, and the window does as asked.
void tst_FrameReview::fetchCancelledInFlight()
{
    QFETCH(QString, action);
    Session session;
    StallingProxy proxy(session.served.server.port());
    setPlayerUrl(session.player, QStringLiteral("rtsp://127.0.0.1:%1/replay/RI1_CAM-1-VIDEO-1").arg(proxy.port()));
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));
    const int streamConnections = proxy.connections();
    proxy.stopAnsweringLater();
    session.click(session.controls.playPauseButton);
    const auto heldFetch = [&]() -> std::optional<int> {
        for (const StallingProxy::Request &request : proxy.requests())
            if (request.connection >= streamConnections && request.method == QLatin1String("PLAY") && !request.passedOn)
                return request.connection;
        return std::nullopt;
    };
    QTRY_VERIFY_WITH_TIMEOUT(heldFetch(), userTimeout);
    const int fetch = *heldFetch();
    const gint64 paused = session.position();

    const auto started = std::chrono::steady_clock::now();
    if (action == QLatin1String("play"))
        session.click(session.controls.playPauseButton);
    else if (action == QLatin1String("typed time"))
        session.typeDateTime(archiveStart + 10 * second);
    else
        session.click(session.controls.stopButton);
    // Well within the source's own 20 s wait for an answer over TCP, which would close it too.
    const auto closed = [&] {
        const std::vector<int> connections = proxy.closedConnections();
        return std::find(connections.begin(), connections.end(), fetch) != connections.end();
    };
    QTRY_VERIFY_WITH_TIMEOUT(closed(), 8000);
    qInfo(
        "the fetch's session closed %lld ms after the %s",
        qint64(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()),
        qPrintable(action));
    if (action == QLatin1String("play"))
        QVERIFY(session.waitForPosition([paused](gint64 now) { return now > paused + second; }));
    else if (action == QLatin1String("typed time"))
        QVERIFY(showsTime(session, archiveStart + 10 * second));
    else
        QTRY_VERIFY_WITH_TIMEOUT(!session.player.currentPipeline(), userTimeout);
}

// Before the first frame there is nothing to go back to: "|<" shows the first frame again, and
// the stream stays usable.
void tst_FrameReview::stepBackFromFirstFrame()
{
    Session session;
    QVERIFY(pauseThreeSecondsIn(session));
    const GstElementPtr sink = session.element("glimagesink");
    const SinkFrames frames(sink.get());
    // Paused, the typed position shows the first frame at once.
    session.typeDateTime(archiveStart);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1 && frames.timestamps().back() == GstClockTime(archiveStart),
                             userTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(showsTime(session, archiveStart), userTimeout);

    for (int press = 2; press <= 3; ++press) {
        session.click(session.controls.previousFrameButton);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= press, userTimeout);
        QCOMPARE(frames.timestamps().back(), archiveStart);
        QVERIFY(showsTime(session, archiveStart));
    }
    QVERIFY(pausedAtRest(session));
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 4, userTimeout);
    QVERIFY(oneFrameApart(archiveStart, frames.timestamps().back(), 1));
}

void tst_FrameReview::playAfterSteps_data()
{
    QTest::addColumn<bool>("backward");
    QTest::newRow("forward") << false;
    // Steps back bring the frames before, which the stream's timing must not keep.
    QTest::newRow("backward") << true;
}

// Play after steps goes on from the frame on screen, at the speed chosen, every frame drawn.
void tst_FrameReview::playAfterSteps()
{
    QFETCH(bool, backward);
    Session session;
    QVERIFY(pauseThreeSecondsIn(session));
    const GstElementPtr sink = session.element("glimagesink");
    GstClockTime stepped = GST_CLOCK_TIME_NONE;
    for (int press = 0; press < 3; ++press) {
        QPushButton *button = backward ? session.controls.previousFrameButton : session.controls.nextFrameButton;
        const SinkFrames frames(sink.get());
        session.click(button);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, userTimeout);
        stepped = frames.timestamps().back();
    }
    // Drawn: the sink has it as its last frame.
    QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), stepped, userTimeout);

    std::unique_ptr<FrameMeter> meter = session.meter();
    const int before = meter->framesSeen();
    const SinkFrames frames(sink.get());
    session.click(session.controls.playPauseButton);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, userTimeout);
    const gint64 first = gint64(frames.timestamps().front());
    // The frame stepped to, or the one after it; timestamps round to the nanosecond.
    QVERIFY2(first >= gint64(stepped) && first <= gint64(stepped) + oneFrame + GST_USECOND,
             qPrintable(QString::number(first - gint64(stepped))));
    VERIFY_CADENCE(*meter, before, everyFrame);
}

// A step back fetches from the key frame before and keeps only the frames it needs, so the server
// runs through the rest of a short recording at once. Its RTCP BYE for that range comes a second
// or more after the range's last packet, and the source that said it times out on the client
// later still: with play pressed as that packet comes, both fall inside the range that play asks
// for. That range still plays to the recording's end.
void tst_FrameReview::playAfterTheFetchRanOut()
{
    Session session({QStringLiteral("--duration"), QStringLiteral("8")});
    QVERIFY(pauseThreeSecondsIn(session));
    const GstElementPtr sink = session.element("glimagesink");
    const GstElementPtr source = session.element("rtspsrc");
    const GstElementPtr manager(gst_bin_get_by_name(GST_BIN(source.get()), "manager"));
    QVERIFY(manager);
    const GstPadPtr packets(gst_element_get_static_pad(manager.get(), "recv_rtp_sink_0"));
    QVERIFY(packets);
    auto rangeEnds = std::make_shared<std::atomic<int>>(0);
    const gulong rangeEndProbe = addProbe(packets.get(), GST_PAD_PROBE_TYPE_BUFFER, [rangeEnds](GstPadProbeInfo *info) {
        if (hasRangeEndFlag(GST_PAD_PROBE_INFO_BUFFER(info)))
            ++*rangeEnds;
        return GST_PAD_PROBE_OK;
    });
    auto byes = std::make_shared<std::atomic<int>>(0);
    const gulong byeHandler = g_signal_connect_data(
        manager.get(), "on-bye-ssrc", G_CALLBACK(+[](GstElement *, guint, guint, gpointer count) {
            ++**static_cast<std::shared_ptr<std::atomic<int>> *>(count);
        }),
        new std::shared_ptr<std::atomic<int>>(byes),
        [](gpointer count, GClosure *) { delete static_cast<std::shared_ptr<std::atomic<int>> *>(count); },
        GConnectFlags(0));

    session.click(session.controls.previousFrameButton);
    const bool fetchRanOut = QTest::qWaitFor([&] { return *rangeEnds > 0; }, userTimeout);
    const SinkFrames frames(sink.get());
    session.click(session.controls.playPauseButton);
    const bool byeCame = QTest::qWaitFor([&] { return *byes > 0; }, userTimeout);
    // Timestamps round to the nanosecond.
    const gint64 lastFrame = archiveStart + 8 * second - oneFrame - GST_USECOND;
    const bool playedToTheEnd = QTest::qWaitFor(
        [&] {
            const std::vector<gint64> times = frames.timestamps();
            return !times.empty() && times.back() >= lastFrame;
        },
        userTimeout);
    g_signal_handler_disconnect(manager.get(), byeHandler);
    gst_pad_remove_probe(packets.get(), rangeEndProbe);
    QVERIFY(fetchRanOut);
    QVERIFY(byeCame);
    const std::vector<gint64> times = frames.timestamps();
    QVERIFY2(playedToTheEnd,
             qPrintable(QStringLiteral("the last frame drawn: %1 s into the recording")
                            .arg(times.empty() ? -1.0 : double(times.back() - archiveStart) / second, 0, 'f', 3)));
}

// Playing backwards gives the stream an end, which the step's forward seek must open again: a
// start beyond the end is refused with a critical.
void tst_FrameReview::stepAfterReverse()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Turned back near the start, so that the backwards range runs out at the start while the step
    // is on its way: the server's BYE for it comes later, inside the step's range.
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second; }));
    const gint64 turned = session.position();
    session.toggle(session.controls.reverseOption);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now < turned - second / 2; }));
    session.click(session.controls.playPauseButton);
    QVERIFY(pausedAtRest(session));
    // Beyond where the backwards stream began.
    session.click(session.controls.forwardButton);

    const GstElementPtr sink = session.element("glimagesink");
    const SinkFrames frames(sink.get());
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 1, userTimeout);
    QVERIFY(pausedAtRest(session));
    QVERIFY(showsTime(session, frames.timestamps().back()));
}

void tst_FrameReview::keys()
{
    QFETCH(Field, focus);
    QFETCH(Qt::Key, key);
    QFETCH(QString, line);
    QFETCH(bool, fires);

    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    Session session;
    QVERIFY(playHalfASecondIn(session));
    QWidget *target = fieldOf(session, focus);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());

    LogCapture log;
    QTest::keyClick(target, key);
    const QStringList lines = log.debugLines();
    if (fires) {
        QVERIFY2(!lines.isEmpty() && lines.first() == line, qPrintable(lines.join(QLatin1Char('\n'))));
    } else {
        // The field kept the key for itself, and the stream plays on.
        QVERIFY2(!lines.contains(line), qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(session.player.isPlaying());
    }
}

void tst_FrameReview::keysWherePointerRests_data()
{
    QTest::addColumn<Pointer>("pointer");
    QTest::addColumn<Field>("focus");
    QTest::addColumn<QString>("key"); // as xdotool names it
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("fires");

    QTest::newRow("Space, on the video") << Pointer::OnVideo << Field::Window << "space"
                                         << "toggle: play --> pause" << true;
    QTest::newRow("., on the video") << Pointer::OnVideo << Field::Window << "period"
                                     << "Next frame (forward)" << true;
    QTest::newRow("Right, on the controls") << Pointer::OnControls << Field::Window << "Right"
                                            << "[seekForward10] seek called" << true;
    QTest::newRow("S, outside the window") << Pointer::OutsideWindow << Field::Window << "s"
                                           << "Snapshot" << true;
    QTest::newRow("Space in the URL, on the video") << Pointer::OnVideo << Field::Url << "space"
                                                    << "toggle: play --> pause" << false;
}

// Real key presses through the X server, which gives them to the window under the pointer when
// that lies inside the focused window: the video's own window among them.
void tst_FrameReview::keysWherePointerRests()
{
    QFETCH(Pointer, pointer);
    QFETCH(Field, focus);
    QFETCH(QString, key);
    QFETCH(QString, line);
    QFETCH(bool, fires);

    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    Session session;
    QVERIFY(playHalfASecondIn(session));
    session.player.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&session.player));
    QWidget *target = fieldOf(session, focus);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());

    QPoint rest;
    switch (pointer) {
    case Pointer::OnVideo:
        rest = session.controls.videoWidget->mapToGlobal(session.controls.videoWidget->rect().center());
        break;
    case Pointer::OnControls:
        rest = session.controls.speedBox->mapToGlobal(QPoint(-4, session.controls.speedBox->height() / 2));
        break;
    case Pointer::OutsideWindow:
        rest = session.player.frameGeometry().bottomRight() + QPoint(20, 20);
        break;
    }
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("mousemove"), QString::number(rest.x()), QString::number(rest.y())}),
             0);
    QCOMPARE(QApplication::widgetAt(rest) == session.controls.videoWidget, pointer == Pointer::OnVideo);

    LogCapture log;
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), key}), 0);
    if (fires) {
        QTRY_VERIFY2_WITH_TIMEOUT(log.debugLines().contains(line), qPrintable(log.debugLines().join(QLatin1Char('\n'))),
                                  userTimeout);
        QCOMPARE(log.debugLines().first(), line);
    } else {
        // The key reaches the field, and the stream plays on.
        QTRY_VERIFY_WITH_TIMEOUT(session.controls.urlEdit->text().contains(QLatin1Char(' ')), userTimeout);
        QVERIFY2(!log.debugLines().contains(line), qPrintable(log.debugLines().join(QLatin1Char('\n'))));
        QVERIFY(session.player.isPlaying());
    }
}

void tst_FrameReview::snapshotSavesTheFrame()
{
    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    Session session({QStringLiteral("--duration"), QStringLiteral("30"), QStringLiteral("--width"),
                     QStringLiteral("640"), QStringLiteral("--height"), QStringLiteral("360")});
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));
    QVERIFY(session.pause());
    const gint64 shown = session.position();

    LogCapture log;
    session.click(session.controls.snapshotButton);
    const QStringList saved = snapshotsIn(folder.path());
    QCOMPARE(saved.size(), 1);
    const QString path = QDir(folder.path()).absoluteFilePath(saved.first());
    QCOMPARE(log.debugLines(), QStringList({"Snapshot", "    Saved " + path}));

    // Named by the frame's time, within the paused label's reach of it.
    const QRegularExpressionMatch name
        = QRegularExpression(QStringLiteral("^snapshot-(\\d{8}T\\d{6}\\.\\d{3})Z\\.png$")).match(saved.first());
    QVERIFY2(name.hasMatch(), qPrintable(saved.first()));
    QDateTime taken = QDateTime::fromString(name.captured(1), QStringLiteral("yyyyMMddTHHmmss.zzz"));
    taken.setTimeSpec(Qt::UTC);
    const std::optional<gint64> takenAt = streamClockFromDateTime(taken);
    QVERIFY(takenAt);
    QVERIFY2(qAbs(*takenAt - shown) < second / 2, qPrintable(QStringLiteral("%1 against %2").arg(*takenAt).arg(shown)));

    // The stream's own size, not the window's, with the picture in it.
    const QImage image(path);
    QCOMPARE(image.size(), QSize(640, 360));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 8)
        for (int x = 0; x < image.width(); x += 8)
            colours.insert(image.pixel(x, y));
    QVERIFY2(colours.size() >= 8, qPrintable(QString::number(colours.size())));
}

void tst_FrameReview::snapshotThatCannotBeWritten()
{
    QTemporaryDir parent;
    const QString gone = parent.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkpath(gone));
    const CurrentFolder inFolder(gone);
    // The current folder goes away, as a removed drive's would: nothing can be written there.
    QVERIFY(QDir(gone).removeRecursively());
    Session session;
    QVERIFY(playHalfASecondIn(session));

    LogCapture log;
    session.click(session.controls.snapshotButton);
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("Snapshot"));
    QVERIFY2(lines.last().startsWith(QStringLiteral("    Could not save the snapshot to ")), qPrintable(lines.last()));
    // Nothing half-written anywhere.
    QVERIFY(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QVERIFY(session.player.isPlaying());
}

void tst_FrameReview::snapshotWithoutFrame()
{
    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);

    LogCapture log;
    QTest::mouseClick(controls.snapshotButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), QStringList({"Snapshot", "    No frame on screen, no snapshot taken."}));
    QVERIFY(snapshotsIn(folder.path()).isEmpty());
}

QTEST_MAIN(tst_FrameReview)
#include "tst_framereview.moc"
