#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>

#include <QtWidgets>
#include <atomic>

#include <gst/rtsp/gstrtsptransport.h>

namespace {

// What a control shows: its caption, its text or its check state.
QString shownState(QWidget *control)
{
    if (auto *check = qobject_cast<QCheckBox *>(control))
        return check->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked");
    if (auto *button = qobject_cast<QAbstractButton *>(control))
        return button->text();
    if (auto *combo = qobject_cast<QComboBox *>(control))
        return combo->currentText();
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(control))
        return spin->text();
    if (auto *edit = qobject_cast<QLineEdit *>(control))
        return edit->text();
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->text();
    return QString();
}

struct TransportButtons
{
    bool stop, back, forward, previousFrame, nextFrame;
};

TransportButtons transportButtons(const PlayerControls &controls)
{
    return {controls.stopButton->isEnabled(), controls.backButton->isEnabled(), controls.forwardButton->isEnabled(),
            controls.previousFrameButton->isEnabled(), controls.nextFrameButton->isEnabled()};
}

bool allEnabled(const TransportButtons &buttons)
{
    return buttons.stop && buttons.back && buttons.forward && buttons.previousFrame && buttons.nextFrame;
}

bool noneEnabled(const TransportButtons &buttons)
{
    return !buttons.stop && !buttons.back && !buttons.forward && !buttons.previousFrame && !buttons.nextFrame;
}

QString sourceLocation(GstElement *source)
{
    gchar *location = nullptr;
    g_object_get(source, "location", &location, nullptr);
    const GCharPtr owned(location);
    return QString::fromUtf8(location);
}

QString sourceSetting(GstElement *pipeline, const QString &setting)
{
    const GstElementPtr source = findElement(pipeline, "rtspsrc");
    if (setting == QLatin1String("url"))
        return sourceLocation(source.get());
    if (setting == QLatin1String("tcp")) {
        guint protocols = 0;
        gboolean onvifMode = FALSE;
        g_object_get(source.get(), "protocols", &protocols, "onvif-mode", &onvifMode, nullptr);
        return QStringLiteral("%1 %2").arg(protocols).arg(onvifMode ? "replay mode" : "plain");
    }
    gboolean rateControl = FALSE;
    g_object_get(source.get(), "onvif-rate-control", &rateControl, nullptr);
    return rateControl ? QStringLiteral("on") : QStringLiteral("off");
}

// Pipelines are taken down on a thread of their own.
void weakNotify(gpointer data, GObject *)
{
    *static_cast<std::atomic<bool> *>(data) = true;
}

constexpr int playTimeout = 20000;

} // namespace

class tst_PlayerWindow : public QObject
{
    Q_OBJECT

private slots:
    void startUpState_data();
    void startUpState();
    void noWindowTitle();

    void stopWithoutPipeline();
    void playPauseStopCycle();
    void playTwiceBuildsOnce();
    void settingsApplyAtNextBuild_data();
    void settingsApplyAtNextBuild();
    void stopReleasesPipeline();
    void destructionReleasesPipeline();

    void typingUrlCallsSetterPerEdit();
    void buildLogMasksPassword();
    void choosingSameFrameModeAgainCallsSetter();
};

void tst_PlayerWindow::startUpState_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("shown");

    QTest::newRow("debug button") << "debugButton" << true << "?";
    QTest::newRow("stop button") << "stopButton" << false << "";
    QTest::newRow("play/pause button") << "playPauseButton" << true << "";
    QTest::newRow("- 10s") << "backButton" << false << "- 10s";
    QTest::newRow("+ 10s") << "forwardButton" << false << "+ 10s";
    QTest::newRow("|<") << "previousFrameButton" << true << "|<";
    QTest::newRow(">|") << "nextFrameButton" << true << ">|";
    QTest::newRow("TCP option") << "tcpOption" << true << "checked";
    QTest::newRow("rate-control option") << "rateControlOption" << true << "unchecked";
    QTest::newRow("frame mode") << "frameModeBox" << true << "All";
    QTest::newRow("intra interval") << "intraIntervalBox" << false << "1";
    QTest::newRow("URL") << "urlEdit" << true << "rtsp://127.0.0.1/replay/RI1_CAM-1-VIDEO-1";
    QTest::newRow("speed") << "speedBox" << true << "1.00";
    QTest::newRow("reverse option") << "reverseOption" << true << "unchecked";
    QTest::newRow("position label") << "positionLabel" << true << "No position";
}

void tst_PlayerWindow::startUpState()
{
    QFETCH(QString, control);
    QFETCH(bool, enabled);
    QFETCH(QString, shown);

    VideoPlayer player;
    player.show();
    const PlayerControls controls(player);
    const QHash<QString, QWidget *> byName{
        {"debugButton", controls.debugButton},
        {"stopButton", controls.stopButton},
        {"playPauseButton", controls.playPauseButton},
        {"backButton", controls.backButton},
        {"forwardButton", controls.forwardButton},
        {"previousFrameButton", controls.previousFrameButton},
        {"nextFrameButton", controls.nextFrameButton},
        {"tcpOption", controls.tcpOption},
        {"rateControlOption", controls.rateControlOption},
        {"frameModeBox", controls.frameModeBox},
        {"intraIntervalBox", controls.intraIntervalBox},
        {"urlEdit", controls.urlEdit},
        {"speedBox", controls.speedBox},
        {"reverseOption", controls.reverseOption},
        {"positionLabel", controls.positionLabel},
    };
    QWidget *widget = byName.value(control);
    QVERIFY(widget);
    QCOMPARE(widget->isEnabled(), enabled);
    QCOMPARE(shownState(widget), shown);
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    QVERIFY(!player.isPlaying());
    QVERIFY(!player.currentPipeline());
}

void tst_PlayerWindow::noWindowTitle()
{
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    QCOMPARE(player.windowTitle(), QString());
    const PlayerControls controls(player);
    QVERIFY(controls.videoWidget);
    QCOMPARE(controls.videoWidget->minimumHeight(), 240);
    QCOMPARE(controls.frameModeBox->count(), 3);
    QCOMPARE(controls.frameModeBox->itemText(1), QStringLiteral("Predicted"));
    QCOMPARE(controls.frameModeBox->itemText(2), QStringLiteral("Intra"));
    QCOMPARE(controls.positionEdit->displayFormat(), QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"));
}

void tst_PlayerWindow::stopWithoutPipeline()
{
    VideoPlayer player;
    player.show();
    const PlayerControls controls(player);
    LogCapture log;

    QTest::mouseClick(controls.stopButton, Qt::LeftButton); // disabled: no effect
    QVERIFY(log.debugLines().isEmpty());
    QMetaObject::invokeMethod(&player, "stop");

    QCOMPARE(log.debugLines(), QStringList({"[STOP function] called", "[STOP function] no running pipeline"}));
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    QVERIFY(noneEnabled(transportButtons(controls)));
}

void tst_PlayerWindow::playPauseStopCycle()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    LogCapture log;

    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(player.isPlaying());
    GstElement *pipeline = player.currentPipeline();
    QVERIFY(pipeline);
    QTRY_COMPARE_WITH_TIMEOUT(targetState(pipeline), GST_STATE_PLAYING, playTimeout);
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPause));
    QVERIFY(allEnabled(transportButtons(controls)));
    QCOMPARE(log.debugLines().value(0), QStringLiteral("toggle: pause --> play"));
    QCOMPARE(log.debugLines().value(1), QStringLiteral("[setGstRtspVideo] rtspUrl =  \"%1\"").arg(served.server.url()));

    log.clear();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), QStringList({"toggle: play --> pause", "PAUSE called"}));
    QVERIFY(!player.isPlaying());
    QCOMPARE(player.currentPipeline(), pipeline);
    QTRY_COMPARE_WITH_TIMEOUT(targetState(pipeline), GST_STATE_PAUSED, playTimeout);
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    QVERIFY(allEnabled(transportButtons(controls)));

    log.clear();
    QMetaObject::invokeMethod(&player, "play");
    QVERIFY(log.debugLines().isEmpty()); // resumes the same pipeline: no build, no seek
    QVERIFY(player.isPlaying());
    QCOMPARE(player.currentPipeline(), pipeline);
    QTRY_COMPARE_WITH_TIMEOUT(targetState(pipeline), GST_STATE_PLAYING, playTimeout);
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPause));

    log.clear();
    QMetaObject::invokeMethod(&player, "pause");
    QCOMPARE(log.debugLines(), QStringList({"PAUSE called"}));
    QVERIFY(!player.isPlaying());

    log.clear();
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(),
             QStringList({"[STOP function] called", "[STOP function] detected a running pipeline",
                          "[STOP function] stopped and dropped pipeline"}));
    QVERIFY(!player.isPlaying());
    QVERIFY(!player.currentPipeline());
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    QVERIFY(noneEnabled(transportButtons(controls)));
}

void tst_PlayerWindow::playTwiceBuildsOnce()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    LogCapture log;

    QMetaObject::invokeMethod(&player, "play");
    GstElement *pipeline = player.currentPipeline();
    QMetaObject::invokeMethod(&player, "play");
    QCOMPARE(player.currentPipeline(), pipeline);
    QVERIFY(player.isPlaying());

    // The initial seek goes once the stream plays.
    QTRY_COMPARE_WITH_TIMEOUT(targetState(pipeline), GST_STATE_PLAYING, playTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(
        !log.debugLines().filter(QStringLiteral("[send_playback_speed_seek_event] Entering function")).isEmpty(),
        playTimeout);
    QMetaObject::invokeMethod(&player, "play");
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.filter(QStringLiteral("[setGstRtspVideo]")).size(), 1);
    QCOMPARE(lines.filter(QStringLiteral("[send_playback_speed_seek_event] Entering function")).size(), 1);
}

void tst_PlayerWindow::settingsApplyAtNextBuild_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("URL") << "url"
                         << "first server"
                         << "second server";
    QTest::newRow("TCP cleared") << "tcp" << QStringLiteral("%1 replay mode").arg(GST_RTSP_LOWER_TRANS_TCP)
                                 << QStringLiteral("%1 plain")
                                        .arg(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_UDP_MCAST
                                             | GST_RTSP_LOWER_TRANS_TCP);
    QTest::newRow("rate control disabled") << "rateControl"
                                           << "on"
                                           << "off";
}

void tst_PlayerWindow::settingsApplyAtNextBuild()
{
    QFETCH(QString, setting);
    QFETCH(QString, before);
    QFETCH(QString, after);

    ServerProcess first;
    ServerProcess second;
    QVERIFY(first.isRunning() && second.isRunning());
    if (setting == QLatin1String("url")) {
        before = first.url();
        after = second.url();
    }
    VideoPlayer player;
    player.show();
    setPlayerUrl(player, first.url());
    const PlayerControls controls(player);
    QMetaObject::invokeMethod(&player, "play");
    QCOMPARE(sourceSetting(player.currentPipeline(), setting), before);

    if (setting == QLatin1String("url"))
        setPlayerUrl(player, second.url());
    else if (setting == QLatin1String("tcp"))
        controls.tcpOption->click();
    else
        controls.rateControlOption->click();
    QCOMPARE(sourceSetting(player.currentPipeline(), setting), before);

    QMetaObject::invokeMethod(&player, "stop");
    QMetaObject::invokeMethod(&player, "play");
    QCOMPARE(sourceSetting(player.currentPipeline(), setting), after);

    // The rebuilt stream plays with the new setting.
    BufferCounter frames(findElement(player.currentPipeline(), "glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 5, playTimeout);
}

void tst_PlayerWindow::stopReleasesPipeline()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    QMetaObject::invokeMethod(&player, "play");

    std::atomic<bool> pipelineFinalized{false};
    std::atomic<bool> busFinalized{false};
    g_object_weak_ref(G_OBJECT(player.currentPipeline()), weakNotify, &pipelineFinalized);
    GstBus *bus = gst_element_get_bus(player.currentPipeline());
    g_object_weak_ref(G_OBJECT(bus), weakNotify, &busFinalized);
    gst_object_unref(bus);

    QMetaObject::invokeMethod(&player, "stop");
    QVERIFY(!player.currentPipeline());
    QTRY_VERIFY_WITH_TIMEOUT(pipelineFinalized && busFinalized, playTimeout);
}

void tst_PlayerWindow::destructionReleasesPipeline()
{
    ServerProcess server;
    QVERIFY(server.isRunning());
    auto player = std::make_unique<VideoPlayer>();
    player->show();
    setPlayerUrl(*player, server.url());
    QMetaObject::invokeMethod(player.get(), "play");
    BufferCounter frames(findElement(player->currentPipeline(), "glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, playTimeout);

    std::atomic<bool> pipelineFinalized{false};
    g_object_weak_ref(G_OBJECT(player->currentPipeline()), weakNotify, &pipelineFinalized);
    player->close();
    player.reset();
    // Gone with the window: nothing of it outlives the player.
    QVERIFY(pipelineFinalized);
}

void tst_PlayerWindow::typingUrlCallsSetterPerEdit()
{
    VideoPlayer player;
    player.show();
    const PlayerControls controls(player);
    LogCapture log;

    controls.urlEdit->setText(QStringLiteral("rtsp://127.0.0.1/x")); // by program: no call
    QVERIFY(log.debugLines().isEmpty());

    QTest::keyClicks(controls.urlEdit, QStringLiteral("yz"));
    QCOMPARE(log.debugLines(),
             QStringList({"setRtspUrl:  \"rtsp://127.0.0.1/xy\"", "setRtspUrl:  \"rtsp://127.0.0.1/xyz\""}));

    // The password never reaches the log; the setting keeps it.
    log.clear();
    controls.urlEdit->clear();
    QTest::keyClicks(controls.urlEdit, QStringLiteral("rtsp://u:pw@127.0.0.1/p"));
    QCOMPARE(log.debugLines().last(), QStringLiteral("setRtspUrl:  \"rtsp://u:***@127.0.0.1/p\""));
    QVERIFY(log.debugLines().filter(QStringLiteral("pw@")).isEmpty());
}

void tst_PlayerWindow::buildLogMasksPassword()
{
    ServerProcess server;
    QVERIFY(server.isRunning());
    VideoPlayer player;
    player.show();
    QString url = server.url();
    url.insert(url.indexOf(QLatin1String("127.0.0.1")), QStringLiteral("viewer:s3cret@"));
    setPlayerUrl(player, url);

    LogCapture log;
    QMetaObject::invokeMethod(&player, "play");
    QString masked = url;
    masked.replace(QLatin1String("s3cret"), QLatin1String("***"));
    QCOMPARE(log.debugLines().value(0), QStringLiteral("[setGstRtspVideo] rtspUrl =  \"%1\"").arg(masked));
    QVERIFY(log.debugLines().filter(QStringLiteral("s3cret")).isEmpty());
    QVERIFY(log.printedLines().filter(QStringLiteral("s3cret")).isEmpty());

    // The source still gets the whole URL, and the stream plays.
    const GstElementPtr source = findElement(player.currentPipeline(), "rtspsrc");
    QCOMPARE(sourceLocation(source.get()), url);
    BufferCounter frames(findElement(player.currentPipeline(), "glimagesink").get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, playTimeout);
}

void tst_PlayerWindow::choosingSameFrameModeAgainCallsSetter()
{
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    LogCapture log;

    for (int choice = 0; choice < 2; ++choice) {
        controls.frameModeBox->showPopup();
        QAbstractItemView *list = controls.frameModeBox->view();
        QTRY_VERIFY(list->isVisible());
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(!list->isVisible());
    }
    QCOMPARE(log.debugLines(), QStringList({"setFrameMode:  \"All\"  selected", "setFrameMode:  \"All\"  selected"}));
}

QTEST_MAIN(tst_PlayerWindow)
#include "tst_playerwindow.moc"
