#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

// A sink that cannot set up OpenGL refuses every state change at once.
class tst_FailurePath : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedStateChangeQuitsWithFailure();
};

void tst_FailurePath::initTestCase()
{
    qputenv("GST_GL_API", "gles1");
}

void tst_FailurePath::refusedStateChangeQuitsWithFailure()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);

    LogCapture log;
    QEventLoop eventLoop; // stands in for the application's, which the failure ends
    QTimer::singleShot(0, &player, [&] { QTest::mouseClick(controls.playPauseButton, Qt::LeftButton); });
    QTimer::singleShot(30000, &eventLoop, [&] { eventLoop.exit(-1); });
    QCOMPARE(eventLoop.exec(), EXIT_FAILURE);

    QVERIFY(!player.currentPipeline());
    QVERIFY(!player.isPlaying());
    QCOMPARE(log.debugLines(), QStringList({"toggle: pause --> play",
                                            QStringLiteral("[setGstRtspVideo] rtspUrl =  \"%1\"").arg(served.server.url()),
                                            "The pipeline refused to change state to PLAYING"}));
}

QTEST_MAIN(tst_FailurePath)
#include "tst_failurepath.moc"
