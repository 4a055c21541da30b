#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

namespace {

constexpr int timeout = 30000;
constexpr gint64 second = GST_SECOND;

gint64 labelPosition(const QLabel *label)
{
    const QString prefix = QStringLiteral("Position: ");
    return label->text().startsWith(prefix) ? label->text().mid(prefix.size()).toLongLong() : -1;
}


// Frames as they enter the decoder: timestamp and whether they depend on others.
class FrameLog
{
public:
    explicit FrameLog(GstElement *decoder)
        : pad(gst_element_get_static_pad(decoder, "sink"))
    {
        probeId = gst_pad_add_probe(
            pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                auto *log = static_cast<FrameLog *>(data);
                GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                QMutexLocker lock(&log->mutex);
                log->frames.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    ~FrameLog() { gst_pad_remove_probe(pad.get(), probeId); }

    struct Frame
    {
        GstClockTime pts;
        bool delta;
    };
    std::vector<Frame> taken()
    {
        QMutexLocker lock(&mutex);
        return frames;
    }
    int count()
    {
        QMutexLocker lock(&mutex);
        return int(frames.size());
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        frames.clear();
    }

private:
    GstPadPtr pad;
    gulong probeId;
    QMutex mutex;
    std::vector<Frame> frames;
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
    gint64 position() const { return labelPosition(controls.positionLabel); }
    // Plays and waits until the window shows a position.
    bool play()
    {
        click(controls.playPauseButton);
        return QTest::qWaitFor([this] { return position() >= 0; }, timeout);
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


} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void pauseHoldsPosition();
    void stopThenPlayRebuildsFromSettings();
    void intraAtEightTimes();
    void predictedDropsBFrames();
    void disableRateControl();
    void editedUrl();
    void udpWithoutTcp();
};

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

    session.click(session.controls.rateControlOption);
    QVERIFY(session.play());
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("DESCRIBE").size(), 2, timeout);
    QVERIFY(session.requests("PLAY").last().endsWith(QLatin1String("Rate-Control=no")));
}

void tst_EndToEnd::intraAtEightTimes()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameLog frames(session.element("avdec_h264").get());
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
    FrameLog frames(session.element("avdec_h264").get());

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
    session.click(session.controls.rateControlOption);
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

void tst_EndToEnd::udpWithoutTcp()
{
    Session session;
    QVERIFY(session.open());
    session.click(session.controls.tcpOption);
    QVERIFY(session.play());
    BufferCounter frames(session.element("glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, timeout);
    const gint64 from = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > from + second; }));
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
