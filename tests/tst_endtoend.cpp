#include "player/streamclock.h"
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

namespace {

constexpr int timeout = 30000;
constexpr gint64 second = GST_SECOND;
// The server's recording begins at 2025-12-15 09:00:00 UTC and lasts 60 s.
constexpr gint64 archiveStart = 3974778000 * second;

gint64 labelPosition(const QLabel *label)
{
    const QString prefix = QStringLiteral("Position: ");
    return label->text().startsWith(prefix) ? label->text().mid(prefix.size()).toLongLong() : -1;
}

QImage grab(QWidget *widget)
{
    return QGuiApplication::primaryScreen()->grabWindow(widget->winId()).toImage();
}

// Frames through an element's pad since the last flush: timestamp and whether they depend on others.
class FrameLog
{
public:
    struct Frame
    {
        GstClockTime pts;
        bool delta;
    };

    FrameLog(GstElement *element, const char *padName)
        : pad(gst_element_get_static_pad(element, padName))
    {
        const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
        probeId = addProbe(pad.get(), types, [log = log](GstPadProbeInfo *info) {
            QMutexLocker lock(&log->mutex);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                log->frames.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
            } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
                log->frames.clear();
            }
            return GST_PAD_PROBE_OK;
        });
    }
    ~FrameLog() { gst_pad_remove_probe(pad.get(), probeId); }

    std::vector<Frame> taken()
    {
        QMutexLocker lock(&log->mutex);
        return log->frames;
    }
    int count() { return int(taken().size()); }
    void clear()
    {
        QMutexLocker lock(&log->mutex);
        log->frames.clear();
    }

private:
    struct Log
    {
        QMutex mutex;
        std::vector<Frame> frames;
    };
    GstPadPtr pad;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    gulong probeId;
};

// The window, driven as a user does, against the replay server.
struct Session
{
    ServedPlayer served{{QStringLiteral("--duration"), QStringLiteral("60")}};
    VideoPlayer &player = served.player;
    PlayerControls controls{player};

    bool open()
    {
        if (!served.server.isRunning())
            return false;
        player.activateWindow();
        return QTest::qWaitForWindowActive(&player);
    }
    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    // A check box takes clicks on its box and label only, which the middle of a wide one misses.
    void toggle(QCheckBox *box)
    {
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
    }
    gint64 position() const { return labelPosition(controls.positionLabel); }
    // Plays and waits until the stream shows a position on the recording's timeline.
    bool play()
    {
        click(controls.playPauseButton);
        return QTest::qWaitFor([this] { return position() >= archiveStart; }, timeout);
    }
    bool waitForPosition(const std::function<bool(gint64)> &condition)
    {
        return QTest::qWaitFor([&] { return condition(position()); }, timeout);
    }
    QStringList requests(const QString &method) { return served.server.requests().filter("request " + method + ' '); }
    void typeInto(QWidget *field, const QString &text)
    {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    void chooseFrameMode(const QString &mode)
    {
        controls.frameModeBox->showPopup();
        QAbstractItemView *list = controls.frameModeBox->view();
        list->setCurrentIndex(list->model()->index(controls.frameModeBox->findText(mode), 0));
        QTest::keyClick(list, Qt::Key_Return);
    }
    GstElementPtr element(const char *factory) { return findElement(player.currentPipeline(), factory); }
};

// Stream time per wall-clock time over at least the given stream span, with every sample checked
// against the one before (a jump back shows as a sample going the wrong way).
struct RateSample
{
    double rate = 0;
    bool monotonic = true;
    bool reached = false;
};

RateSample measureRate(Session &session, gint64 span, int direction)
{
    RateSample sample;
    QElapsedTimer clock;
    const gint64 first = session.position();
    gint64 last = first;
    clock.start();
    sample.reached = QTest::qWaitFor(
        [&] {
            const gint64 now = session.position();
            if ((now - last) * direction < 0)
                sample.monotonic = false;
            last = now;
            return (now - first) * direction >= span;
        },
        timeout);
    sample.rate = double(last - first) / double(clock.nsecsElapsed());
    return sample;
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void play();
    void pauseHoldsPosition();
    void stopThenPlayRebuildsFromSettings();
    void jumps_data();
    void jumps();
    void speeds_data();
    void speeds();
    void reverse();
    void intraAtEightTimes();
    void predictedDropsBFrames();
    void disableRateControl();
    void editedUrl();
    void udpWithoutTcp();
    void absoluteSeekByTyping();
    void allModeShowsEveryFrame_data();
    void allModeShowsEveryFrame();
    void firstFrameAfterSeekIsKept_data();
    void firstFrameAfterSeekIsKept();
    void frameStepWhilePaused();
};

void tst_EndToEnd::play()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), 2, timeout); // the start, then the pinned rate seek
    QCOMPARE(session.requests("DESCRIBE").size(), 1);
    QVERIFY(session.position() < archiveStart + 10 * second);

    const gint64 first = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= first + 2 * second; }));
    QCOMPARE(session.controls.positionEdit->dateTime(), dateTimeFromStreamClock(session.position()));
    const QImage before = grab(session.controls.videoWidget);
    QTRY_VERIFY_WITH_TIMEOUT(grab(session.controls.videoWidget) != before, timeout);
}

void tst_EndToEnd::pauseHoldsPosition()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    session.click(session.controls.playPauseButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PAUSE").size(), 1, timeout);

    gint64 held = -1;
    QVERIFY(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &held));
    QSignalSpy ticks(session.player.findChild<QTimer *>(), &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 10, timeout);
    gint64 later = -1;
    QVERIFY(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &later));
    QVERIFY2(qAbs(later - held) < second / 10, qPrintable(QStringLiteral("%1 -> %2").arg(held).arg(later)));

    session.click(session.controls.playPauseButton);
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > held + second; }));
    QVERIFY(session.position() < held + 5 * second);
}

void tst_EndToEnd::stopThenPlayRebuildsFromSettings()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    session.click(session.controls.stopButton);
    QVERIFY(!session.player.currentPipeline());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("TEARDOWN").size(), 1, timeout);

    session.toggle(session.controls.rateControlOption);
    QVERIFY(session.controls.rateControlOption->isChecked());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("DESCRIBE").size(), 2, timeout);
    QVERIFY(session.requests("PLAY").last().endsWith(QLatin1String("Rate-Control=no")));
}

void tst_EndToEnd::jumps_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<gint64>("waitUntil"); // position reached before the click
    QTest::addColumn<gint64>("expectedFromStart");

    QTest::newRow("+ 10s") << "+ 10s" << archiveStart + 2 * second << gint64(-1);
    QTest::newRow("- 10s") << "- 10s" << archiveStart + 15 * second << gint64(-1);
    QTest::newRow("- 10s near the start stops at the start") << "- 10s" << archiveStart << gint64(0);
}

void tst_EndToEnd::jumps()
{
    QFETCH(QString, button);
    QFETCH(gint64, waitUntil);
    QFETCH(gint64, expectedFromStart);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    if (waitUntil > archiveStart + 10 * second) {
        session.click(session.controls.forwardButton);
        session.click(session.controls.forwardButton);
    }
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= waitUntil; }));
    const int playsBefore = session.requests("PLAY").size();
    const gint64 before = session.position();

    session.click(button == QLatin1String("+ 10s") ? session.controls.forwardButton : session.controls.backButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);
    QVERIFY(session.requests("PLAY").last().contains(QLatin1String(" Range=clock=2025")));

    const gint64 target = expectedFromStart >= 0 ? archiveStart + expectedFromStart
                                                 : before + (button == QLatin1String("+ 10s") ? 10 : -10) * second;
    QVERIFY2(session.waitForPosition([&](gint64 now) { return qAbs(now - target) < second; }),
             qPrintable(QStringLiteral("at %1, wanted %2").arg(session.position()).arg(target)));
    QVERIFY(session.position() >= archiveStart);
}

void tst_EndToEnd::speeds_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("speed");
    QTest::newRow("2x") << "2" << 2.0;
    QTest::newRow("8x") << "8" << 8.0;
}

void tst_EndToEnd::speeds()
{
    QFETCH(QString, typed);
    QFETCH(double, speed);

    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Far enough in that a fall back to the start of the stream would show.
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 3 * second; }));
    const int playsBefore = session.requests("PLAY").size();
    const gint64 changedAt = session.position();
    session.typeInto(session.controls.speedBox, typed);
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").size() > playsBefore, timeout);
    QVERIFY2(session.requests("PLAY").last().contains(QStringLiteral(" Scale=%1 ").arg(typed)),
             qPrintable(session.requests("PLAY").last()));

    // The change keeps the position: no reading falls behind where the stream was.
    gint64 lowest = changedAt;
    QVERIFY(session.waitForPosition([&](gint64 now) {
        lowest = qMin(lowest, now);
        return now > changedAt + gint64(speed * 2 * second);
    }));
    QVERIFY2(lowest >= changedAt - second / 2, qPrintable(QStringLiteral("%1 -> %2").arg(changedAt).arg(lowest)));

    const RateSample sample = measureRate(session, gint64(speed * 4 * second), 1);
    QVERIFY(sample.reached);
    QVERIFY2(qAbs(sample.rate - speed) <= speed * 0.10, qPrintable(QString::number(sample.rate)));
    QVERIFY(sample.monotonic);
}

void tst_EndToEnd::reverse()
{
    Session session;
    QVERIFY(session.open());
    session.click(session.controls.forwardButton);
    QVERIFY(session.play());
    session.click(session.controls.forwardButton);
    session.click(session.controls.forwardButton);
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 20 * second; }));

    session.toggle(session.controls.reverseOption);
    QVERIFY(session.controls.reverseOption->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Scale=-1")), timeout);
    const gint64 turned = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now < turned - second; }));

    const QImage before = grab(session.controls.videoWidget);
    const RateSample sample = measureRate(session, 3 * second, -1);
    QVERIFY(sample.reached);
    QVERIFY2(qAbs(sample.rate + 1.0) <= 0.15, qPrintable(QString::number(sample.rate)));
    QVERIFY(sample.monotonic);
    QVERIFY(grab(session.controls.videoWidget) != before);
}

void tst_EndToEnd::intraAtEightTimes()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameLog frames(session.element("avdec_h264").get(), "sink");
    session.chooseFrameMode(QStringLiteral("Intra"));
    session.typeInto(session.controls.speedBox, QStringLiteral("8"));
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=intra")), timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + 8 * second; }));

    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, timeout);
    for (const FrameLog::Frame &frame : frames.taken())
        QVERIFY(!frame.delta);
}

void tst_EndToEnd::predictedDropsBFrames()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameLog frames(session.element("avdec_h264").get(), "sink");

    // With B-frames, decoding order differs from display order.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, timeout);
    const auto inDisplayOrder = [](const std::vector<FrameLog::Frame> &taken) {
        for (size_t i = 1; i < taken.size(); ++i)
            if (taken[i].pts <= taken[i - 1].pts)
                return false;
        return true;
    };
    QVERIFY(!inDisplayOrder(frames.taken()));

    session.chooseFrameMode(QStringLiteral("Predicted"));
    QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=predicted")), timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));
    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 20, timeout);
    QVERIFY(inDisplayOrder(frames.taken()));
}

void tst_EndToEnd::disableRateControl()
{
    Session session;
    QVERIFY(session.open());
    session.toggle(session.controls.rateControlOption);
    QVERIFY(session.controls.rateControlOption->isChecked());
    QVERIFY(session.play());
    for (const QString &play : session.requests("PLAY"))
        QVERIFY2(play.endsWith(QLatin1String("Rate-Control=no")), qPrintable(play));
}

void tst_EndToEnd::editedUrl()
{
    Session session;
    ServerProcess other({QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(session.open());
    QVERIFY(other.isRunning());
    session.controls.urlEdit->setFocus();
    QTest::keyClick(session.controls.urlEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(session.controls.urlEdit, other.url());
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(other.requests().filter(QStringLiteral("request DESCRIBE ")).size(), 1, timeout);
    QCOMPARE(session.requests("DESCRIBE").size(), 0);
}

// Without TCP the source leaves replay mode: plain RTSP over UDP, positions counted from the
// start of the session.
void tst_EndToEnd::udpWithoutTcp()
{
    Session session;
    QVERIFY(session.open());
    session.toggle(session.controls.tcpOption);
    QVERIFY(!session.controls.tcpOption->isChecked());
    session.click(session.controls.playPauseButton);
    QTRY_VERIFY_WITH_TIMEOUT(session.player.currentPipeline() && session.position() > 0, timeout);

    QVERIFY(findElement(session.element("rtspsrc").get(), "udpsrc"));
    for (const QString &play : session.requests("PLAY")) {
        QVERIFY2(play.contains(QLatin1String(" Range=npt=")), qPrintable(play));
        QVERIFY2(play.endsWith(QLatin1String("Rate-Control=-")), qPrintable(play));
    }
    BufferCounter frames(session.element("glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));
}

void tst_EndToEnd::absoluteSeekByTyping()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    const int playsBefore = session.requests("PLAY").size();

    // With the whole field selected, a complete section moves on by itself, so the user types
    // one separator only, after the day.
    const gint64 target = archiveStart + 40 * second;
    QDateTimeEdit *edit = session.controls.positionEdit;
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, dateTimeFromStreamClock(target).toString(QStringLiteral("dd/MMyyyyHHmmsszzz")));
    QCOMPARE(edit->dateTime(), dateTimeFromStreamClock(target));
    QTest::keyClick(edit, Qt::Key_Return);

    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);
    QVERIFY2(session.requests("PLAY").last().contains(QLatin1String(" Range=clock=20251215T090040Z-")),
             qPrintable(session.requests("PLAY").last()));
    QVERIFY2(session.waitForPosition([&](gint64 now) { return qAbs(now - target) < second; }),
             qPrintable(QString::number(session.position())));
}

// "All" at 1x: every frame of the recording reaches the sink, B-frames no other frame refers to included.
void tst_EndToEnd::allModeShowsEveryFrame_data()
{
    QTest::addColumn<bool>("afterIntra");
    QTest::newRow("from the start") << false;
    QTest::newRow("chosen again after Intra") << true;
}

void tst_EndToEnd::allModeShowsEveryFrame()
{
    QFETCH(bool, afterIntra);
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Late frames are the sink's business to report and the decoder's to skip; on a loaded
    // machine they would hide what this test looks for, skipping that the frame mode asks for.
    const GstElementPtr sink = session.element("glimagesink");
    g_object_set(sink.get(), "qos", FALSE, nullptr);
    if (afterIntra) {
        session.chooseFrameMode(QStringLiteral("Intra"));
        QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=intra")), timeout);
        session.chooseFrameMode(QStringLiteral("All"));
        QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=-")), timeout);
    }
    FrameLog frames(sink.get(), "sink");
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));

    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 60, timeout);
    std::vector<GstClockTime> shown;
    for (const FrameLog::Frame &frame : frames.taken())
        shown.push_back(frame.pts);
    std::sort(shown.begin(), shown.end());
    const GstClockTime frameTime = GST_SECOND / 30;
    for (size_t i = 1; i < shown.size(); ++i)
        QVERIFY2(shown[i] - shown[i - 1] < frameTime * 3 / 2,
                 qPrintable(QStringLiteral("a gap of %1 ms after frame %2")
                                .arg(double(shown[i] - shown[i - 1]) / 1e6)
                                .arg(i - 1)));
}

// The server starts each new range with a key frame. Were it lost on the way, the decoder would
// wait for the next one, a GOP later, and the picture with it.
void tst_EndToEnd::firstFrameAfterSeekIsKept_data()
{
    QTest::addColumn<bool>("typed");
    QTest::newRow("typed date and time") << true;
    QTest::newRow("+ 10s") << false;
}

void tst_EndToEnd::firstFrameAfterSeekIsKept()
{
    QFETCH(bool, typed);
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    FrameLog frames(session.element("avdec_h264").get(), "sink");
    const int playsBefore = session.requests("PLAY").size();

    // The recording has a key frame every second, so a whole second is one.
    const gint64 target = archiveStart + 40 * second;
    if (typed)
        session.typeInto(session.controls.positionEdit,
                         dateTimeFromStreamClock(target).toString(QStringLiteral("dd/MMyyyyHHmmsszzz")));
    else
        session.click(session.controls.forwardButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PLAY").size(), playsBefore + 1, timeout);

    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 5, timeout);
    const FrameLog::Frame first = frames.taken().front();
    QVERIFY(!first.delta);
    if (typed)
        QCOMPARE(gint64(first.pts), target);
}

// The picture moves on while the server stays paused. How many frames one press shows is
// up to the live source; see the README.
void tst_EndToEnd::frameStepWhilePaused()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now > archiveStart + 2 * second; }));
    session.click(session.controls.playPauseButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PAUSE").size(), 1, timeout);
    const int playsBefore = session.requests("PLAY").size();
    gint64 paused = -1;
    QVERIFY(gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &paused));

    FrameLog shown(session.element("glimagesink").get(), "sink");
    session.click(session.controls.nextFrameButton);
    QTRY_VERIFY_WITH_TIMEOUT(shown.count() > 0, timeout);
    // The probe sees the frame before the sink has shown it and moved its position on.
    gint64 stepped = -1;
    QTRY_VERIFY2_WITH_TIMEOUT(
        gst_element_query_position(session.player.currentPipeline(), GST_FORMAT_TIME, &stepped) && stepped > paused,
        qPrintable(QStringLiteral("%1 -> %2").arg(paused).arg(stepped)), timeout);
    QVERIFY(!session.player.isPlaying());
    QCOMPARE(session.requests("PLAY").size(), playsBefore);
    QCOMPARE(targetState(session.player.currentPipeline()), GST_STATE_PAUSED);
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
