/*
 * Drives a real player window against a served stream and checks how it fails. One test runs once
 * for each element in its table: it takes the element out of the registry, expects a named error,
 * puts it back and expects playback. The other makes the sink's OpenGL setup fail and expects the
 * event loop to end with a failure code.
 */
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

// What the player does when it cannot play at all: an element that is not installed, a sink that
// cannot set up OpenGL.
class tst_FailurePath : public QObject
{
    Q_OBJECT

private slots:
    void missingElementIsNamed_data();
    void missingElementIsNamed();
    // Stays last: Qt Test runs slots in declaration order, and the environment variable set here
    // is not cleared, while the test above needs a working sink.
    void refusedStateChangeQuitsWithFailure();
};

void tst_FailurePath::missingElementIsNamed_data()
{
    QTest::addColumn<QByteArray>("factory");
    QTest::addColumn<QString>("package");
    QTest::newRow("replay header parser") << QByteArray("rtponvifparse") << "gstreamer1.0-plugins-bad";
    QTest::newRow("decoder") << QByteArray("avdec_h264") << "gstreamer1.0-libav";
    QTest::newRow("video sink") << QByteArray("glimagesink") << "gstreamer1.0-gl";
}

void tst_FailurePath::missingElementIsNamed()
{
    QFETCH(QByteArray, factory);
    QFETCH(QString, package);

    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);

    // Taken out of the registry as if its plugin were not installed, then put back.
    GstRegistry *registry = gst_registry_get();
    gst_init(nullptr, nullptr);
    // The lookup returns a reference, which keeps the feature alive once the registry drops its
    // own.
    GstPluginFeature *feature = gst_registry_lookup_feature(registry, factory.constData());
    QVERIFY(feature);
    gst_registry_remove_feature(registry, feature);
    // On success restore runs twice, by the call below and by the guard; the flag keeps the second
    // run from releasing the reference again.
    bool removed = true;
    const auto restore = [&] {
        if (removed) {
            gst_registry_add_feature(registry, feature); // the registry takes a reference of its own
            gst_object_unref(feature);
        }
        removed = false;
    };
    // A failed QVERIFY or QCOMPARE returns from the function at once, so only a guard can put the
    // element back for the next row.
    const auto restoreOnFailure = qScopeGuard(restore);
    QVERIFY(!GstElementFactoryPtr(gst_element_factory_find(factory.constData())));

    LogCapture log;
    StallMeter stalls;
    stalls.restart();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // Compared without waiting, so the error has to be logged within the click itself.
    QCOMPARE(
        log.errorLines(),
        QStringList(QStringLiteral("Cannot play: the GStreamer element \"%1\" is missing; the package %2 provides it.")
                        .arg(QString::fromLatin1(factory), package)));
    QVERIFY(!player.currentPipeline());
    QVERIFY(!player.isPlaying());
    QVERIFY(controls.playPauseButton->isEnabled());

    // Installed again, the same window plays.
    restore();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(waitUntilStarted(player, 30000));
    QVERIFY(player.isPlaying());
}

void tst_FailurePath::refusedStateChangeQuitsWithFailure()
{
    qputenv("GST_GL_API", "gles1");
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);

    LogCapture log;
    QEventLoop eventLoop; // stands in for the application's, which the failure ends
    // Queued so that the click happens inside exec(): an exit requested before the loop runs has
    // no effect.
    QTimer::singleShot(0, &player, [&] { QTest::mouseClick(controls.playPauseButton, Qt::LeftButton); });
    // A code other than EXIT_FAILURE, so a timeout fails the comparison instead of hanging.
    QTimer::singleShot(30000, &eventLoop, [&] { eventLoop.exit(-1); });
    QCOMPARE(eventLoop.exec(), EXIT_FAILURE);

    QVERIFY(!player.currentPipeline());
    QVERIFY(!player.isPlaying());
    QCOMPARE(log.debugLines(),
             QStringList({"toggle: pause --> play",
                          QStringLiteral("[setGstRtspVideo] rtspUrl =  \"%1\"").arg(served.server.url()),
                          "The pipeline refused to change state to PLAYING"}));
}

QTEST_MAIN(tst_FailurePath)
#include "tst_failurepath.moc"
