#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

namespace {

// Child names in the order the bin iterates them.
QStringList childNames(GstElement *pipeline)
{
    QStringList names;
    const GstIteratorPtr iterator(gst_bin_iterate_elements(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(iterator.get(), &item) == GST_ITERATOR_OK) {
        names.append(QString::fromUtf8(GST_ELEMENT_NAME(g_value_get_object(&item))));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return names;
}

} // namespace

class tst_StateReport : public QObject
{
    Q_OBJECT

private slots:
    void beforeFirstPlay();
    void whilePlaying();
};

namespace {

bool everyChildPlaying(GstElement *pipeline)
{
    bool playing = true;
    GstIterator *children = gst_bin_iterate_elements(GST_BIN(pipeline));
    gst_iterator_foreach(
        children,
        [](const GValue *item, gpointer data) {
            auto *child = GST_ELEMENT(g_value_get_object(item));
            GstState state = GST_STATE_VOID_PENDING;
            GstState pending = GST_STATE_VOID_PENDING;
            gst_element_get_state(child, &state, &pending, 0);
            if (state != GST_STATE_PLAYING || pending != GST_STATE_VOID_PENDING)
                *static_cast<bool *>(data) = false;
        },
        &playing);
    gst_iterator_free(children);
    return playing;
}

} // namespace

void tst_StateReport::beforeFirstPlay()
{
    VideoPlayer player;
    player.show();
    LogCapture log;
    QTest::mouseClick(PlayerControls(player).debugButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), QStringList({"DEBUG", "Rate-Control:  true", "Use TCP?  true"}));
    QCOMPARE(log.printedLines(), QStringList());
}

void tst_StateReport::whilePlaying()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);
    QMetaObject::invokeMethod(&player, "play");
    // Play's first seek flushes the sink, which is then paused until its next frame: the report is
    // read once a frame has come after that flush and every element has settled.
    QVERIFY(waitUntilStarted(player, 20000));
    QTRY_VERIFY_WITH_TIMEOUT(everyChildPlaying(player.currentPipeline()), 20000);

    controls.tcpOption->click(); // applies to the next build only; the report says so
    LogCapture log;
    QTest::mouseClick(controls.debugButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), QStringList({"DEBUG", "Rate-Control:  true", "Use TCP?  false"}));

    const QStringList names = childNames(player.currentPipeline());
    QCOMPARE(names.size(), 9);
    QVERIFY(names.first().startsWith(QLatin1String("glimagesink")));
    QVERIFY(names.last().startsWith(QLatin1String("rtspsrc")));
    QStringList expected;
    for (const QString &name : names)
        expected.append(QStringLiteral("GstElement(%1), status = PLAYING, pending = VOID_PENDING").arg(name));
    // Under the sanitizers a slow start can flush the sink once more after it first played, and
    // the report then rightly says paused: it is read again until the stream has settled.
    QStringList reported = log.printedLines();
    const bool settled = QTest::qWaitFor(
        [&] {
            if (reported == expected)
                return true;
            log.clear();
            QTest::mouseClick(controls.debugButton, Qt::LeftButton);
            reported = log.printedLines();
            return false;
        },
        20000);
    QCOMPARE(reported, expected);
    QVERIFY(settled);
}

QTEST_MAIN(tst_StateReport)
#include "tst_statereport.moc"
