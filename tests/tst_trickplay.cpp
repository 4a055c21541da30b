#include "player/videoplayer.h"
#include "testsupport.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

namespace {

constexpr int playTimeout = 20000;
constexpr gint64 tenSeconds = 10 * GST_SECOND;
// Held as int, like the flags, so that the data columns need no metatype for GStreamer's enums.
constexpr int seekNone = GST_SEEK_TYPE_NONE;
constexpr int seekSet = GST_SEEK_TYPE_SET;

GstState currentState(GstElement *pipeline)
{
    GstState state = GST_STATE_VOID_PENDING;
    // A timeout of 0 returns the state as it is now without waiting for a change under way, so
    // callers poll this.
    gst_element_get_state(pipeline, &state, nullptr, 0);
    return state;
}

gint64 position(GstElement *pipeline)
{
    // Stays negative while the pipeline cannot tell its position; callers take 0 or more as ready.
    gint64 now = -1;
    gst_element_query_position(pipeline, GST_FORMAT_TIME, &now);
    return now;
}

// Plays the loopback stream, with the seeks the test causes held back at the sink.
struct TrickPlayFixture
{
    // Order matters: player refers into served, and members are destroyed in reverse, so the
    // recorder and the sink reference go before the player they belong to.
    ServedPlayer served;
    VideoPlayer &player = served.player;
    GstElementPtr sink;
    std::unique_ptr<SeekRecorder> seeks;

    // Must return true before sink or seeks are used; both are empty until then. It fails if the
    // server is not running, or if playback or a position does not come in time.
    bool start()
    {
        if (!served.server.isRunning())
            return false;
        QMetaObject::invokeMethod(&player, "play");
        if (!waitUntilStarted(player, playTimeout))
            return false;
        sink = findElement(player.currentPipeline(), "glimagesink");
        // Attached only once the stream has started, so the seek that play itself makes gets
        // through and is not recorded.
        seeks = std::make_unique<SeekRecorder>(sink.get(), SeekRecorder::HoldBack);
        // The seeks under test are worked out from the position, so one must be known first.
        return QTest::qWaitFor([this] { return position(player.currentPipeline()) >= 0; }, playTimeout);
    }
};

// Turns a row's action into a slot call. The jumps and frame modes ignore value, and a string that
// matches no other action is passed on as a frame mode, which is how "intra" reaches the player.
// The player lives on the test's thread, so the slot has run when this returns and its log lines
// can be compared at once.
void invoke(VideoPlayer &player, const QString &action, double value)
{
    if (action == QLatin1String("speed"))
        QMetaObject::invokeMethod(&player, "setPlaybackSpeed", Q_ARG(double, value));
    else if (action == QLatin1String("reverse"))
        QMetaObject::invokeMethod(&player, "setReversePlayback", Q_ARG(bool, value != 0));
    else if (action == QLatin1String("+ 10s"))
        QMetaObject::invokeMethod(&player, "seekForward10");
    else if (action == QLatin1String("- 10s"))
        QMetaObject::invokeMethod(&player, "seekBackward10");
    else
        QMetaObject::invokeMethod(&player, "setFrameMode", Q_ARG(QString, action));
}

} // namespace

class tst_TrickPlay : public QObject
{
    Q_OBJECT

private slots:
    void composedSeeks_data();
    void composedSeeks();
    void changesBeforeTheStreamPlaysWait();
    void speedBoxStepsSendSeeks();
    void frameModeAtSpeedZeroStoresFlagsOnly();
    void seeksWithoutPipelineSendNothing();
    void nextFrameStepsOneFramePerPress();
    void frameStepWithoutPipeline_data();
    void frameStepWithoutPipeline();
};

void tst_TrickPlay::composedSeeks_data()
{
    QTest::addColumn<QString>("frameMode"); // chosen first, its own seek held back
    QTest::addColumn<bool>("reverse");      // set next, likewise
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("value");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<int>("seekCount");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("startType");
    QTest::addColumn<gint64>("startOffset"); // from the position; -1 for a fixed 0
    QTest::addColumn<int>("stopType");
    QTest::addColumn<gint64>("stopOffset");

    // What composing a seek logs at normal speed; rows put the lines of their own slot before or
    // after it.
    const QStringList forward1{"[send_playback_speed_seek_event] Entering function", "Playing forward: speed= 1",
                               "[send_playback_speed_seek_event] Done."};
    const QStringList backward1{"[send_playback_speed_seek_event] Entering function", "Playing backwards: speed= -1",
                                "[send_playback_speed_seek_event] Done."};

    // A forward seek starts at the current position, offset 0, and leaves the stop unset, so type
    // none goes with a stop of 0.
    QTest::newRow("speed 2.0") << "All" << false << "speed" << 2.0
                               << QStringList{"[setPlaybackSpeed] speed =  2",
                                              "[send_playback_speed_seek_event] Entering function",
                                              "Playing forward: speed= 2", "[send_playback_speed_seek_event] Done."}
                               << 1 << 2.0 << 19 << seekSet << gint64(0) << seekNone << gint64(-1);
    QTest::newRow("+ 10s") << "All" << false << "+ 10s" << 0.0 << QStringList{"[seekForward10] seek called"} + forward1
                           << 1 << 1.0 << 19 << seekSet << tenSeconds << seekNone << gint64(-1);
    // Near the start of the stream the target is held at 0, not below it; the test's expected()
    // does the same.
    QTest::newRow("- 10s") << "All" << false << "- 10s" << 0.0
                           << QStringList{"[seekBackward10] seek called"} + forward1
            + QStringList{"[seekBackward10] seek done."}
                           << 1 << 1.0 << 19 << seekSet << -tenSeconds << seekNone << gint64(-1);
    // In reverse the segment runs from 0 to the current position and is played from its stop
    // downwards, so the position moves from start to stop.
    QTest::newRow("reverse checked") << "All" << false << "reverse" << 1.0
                                     << QStringList{"[setReversePlayback] reversePlayback =  true"} + backward1 << 1
                                     << -1.0 << 19 << seekSet << gint64(-1) << seekSet << gint64(0);
    // Going backwards, a jump shifts the stop, where playback begins, while the start stays at 0.
    QTest::newRow("reverse, then - 10s") << "All" << true << "- 10s" << 0.0
                                         << QStringList{"[seekBackward10] seek called"} + backward1
            + QStringList{"[seekBackward10] seek done."}
                                         << 1 << -1.0 << 19 << seekSet << gint64(-1) << seekSet << -tenSeconds;
    QTest::newRow("reverse, then + 10s") << "All" << true << "+ 10s" << 0.0
                                         << QStringList{"[seekForward10] seek called"} + backward1 << 1 << -1.0 << 19
                                         << seekSet << gint64(-1) << seekSet << tenSeconds;
    // Made while paused, a mode's seek goes out with play, composed as every seek then is: accurate.
    QTest::newRow("Intra") << "All" << false << "Intra" << 0.0 << QStringList{"setFrameMode:  \"Intra\"  selected"} << 1
                           << 1.0 << 131 << seekSet << gint64(0) << seekNone << gint64(-1);
    QTest::newRow("Predicted") << "All" << false << "Predicted" << 0.0
                               << QStringList{"setFrameMode:  \"Predicted\"  selected"} << 1 << 1.0 << 515 << seekSet
                               << gint64(0) << seekNone << gint64(-1);
    // Starts from Intra so that choosing All has something to undo: the flags go back to 19.
    QTest::newRow("All") << "Intra" << false << "All" << 0.0 << QStringList{"setFrameMode:  \"All\"  selected"} << 1
                         << 1.0 << 19 << seekSet << gint64(0) << seekNone << gint64(-1);
    // Mode names are case-sensitive. An unknown one is logged but still leads to a seek, with
    // flags 3 instead of the 19 of All.
    QTest::newRow("unknown frame mode") << "All" << false << "intra" << 0.0
                                        << QStringList{"setFrameMode:  \"intra\"  selected",
                                                       "setFrameMode - Don't know what was clicked"}
                                        << 1 << 1.0 << 3 << seekSet << gint64(0) << seekNone << gint64(-1);
    QTest::newRow("after Intra, composed seeks carry 131")
        << "Intra" << false << "+ 10s" << 0.0 << QStringList{"[seekForward10] seek called"} + forward1 << 1 << 1.0
        << 131 << seekSet << tenSeconds << seekNone << gint64(-1);
    // Setting the speed it already has still sends a seek, and that seek shows the flags kept from
    // the mode.
    QTest::newRow("after Predicted, composed seeks carry 515")
        << "Predicted" << false << "speed" << 1.0 << QStringList{"[setPlaybackSpeed] speed =  1"} + forward1 << 1 << 1.0
        << 515 << seekSet << gint64(0) << seekNone << gint64(-1);
    // With a seek count of 0 the remaining columns are fillers that the test does not read.
    QTest::newRow("frame mode while reverse: flags stored only")
        << "All" << true << "Intra" << 0.0
        << QStringList{"setFrameMode:  \"Intra\"  selected", "TODO: handle frame mode when playing backwards"} << 0
        << 0.0 << 0 << 0 << gint64(0) << 0 << gint64(0);
    // Zero logs the backwards line, as it is not above 0, but no seek follows.
    QTest::newRow("speed 0: no seek") << "All" << false << "speed" << 0.0
                                      << QStringList{"[setPlaybackSpeed] speed =  0",
                                                     "[send_playback_speed_seek_event] Entering function",
                                                     "Playing backwards: speed= 0",
                                                     "[send_playback_speed_seek_event] Done."}
                                      << 0 << 0.0 << 0 << 0 << gint64(0) << 0 << gint64(0);
}

void tst_TrickPlay::composedSeeks()
{
    QFETCH(QString, frameMode);
    QFETCH(bool, reverse);
    QFETCH(QString, action);
    QFETCH(double, value);
    QFETCH(QStringList, expectedLog);
    QFETCH(int, seekCount);

    TrickPlayFixture fixture;
    QVERIFY(fixture.start());
    VideoPlayer &player = fixture.player;
    QMetaObject::invokeMethod(&player, "setFrameMode", Q_ARG(QString, frameMode));
    QMetaObject::invokeMethod(&player, "setReversePlayback", Q_ARG(bool, reverse));
    // Each asks for its seek on the pipeline's thread, and the second, composed of both, replaces
    // the first if that is still waiting.
    QTRY_VERIFY_WITH_TIMEOUT(
        !fixture.seeks->seeks().empty() && fixture.seeks->seeks().back().rate == (reverse ? -1.0 : 1.0), playTimeout);
    // Frames after them, so that their targets count as reached: the position moves on from here.
    // The clock moves the pipeline's position without any frame, so the frames are counted, and
    // the label, which shows a target until it is reached, must pass where the seeks were made.
    const gint64 atSeeks = position(player.currentPipeline());
    const BufferCounter frames(fixture.sink.get());
    const PlayerControls controls(player);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2 && labelPosition(controls.positionLabel) > atSeeks, playTimeout);
    QMetaObject::invokeMethod(&player, "pause"); // holds the position still
    QTRY_VERIFY_WITH_TIMEOUT(currentState(player.currentPipeline()) == GST_STATE_PAUSED, playTimeout);
    // The position is the picture's: the sink's own, reckoned by the clock, lies between the frame
    // on screen and the next, and after a seek it may lag the picture (the sink draws frames
    // earlier than its latency has it).
    const gint64 now = gint64(frameOnScreen(fixture.sink.get()));
    QVERIFY(now >= 0);
    fixture.seeks->clear();

    LogCapture log;
    invoke(player, action, value);
    QCOMPARE(log.debugLines(), expectedLog);
    QCOMPARE(log.errorLines(), QStringList());
    // Paused, a jump shows its frame at once, fetched as a step's is: from the key frame before,
    // at the normal rate, to the end.
    if (action == QLatin1String("+ 10s") || action == QLatin1String("- 10s")) {
        QTRY_COMPARE_WITH_TIMEOUT(int(fixture.seeks->seeks().size()), 1, playTimeout);
        const SeekRecord fetch = fixture.seeks->seeks().front();
        QCOMPARE(fetch.rate, 1.0);
        QCOMPARE(int(fetch.flags), int(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE));
        QCOMPARE(int(fetch.stopType), seekSet);
        QCOMPARE(fetch.stop, gint64(-1));
        fixture.seeks->clear();
    }
    // Any other change waits for play, and goes out then on the pipeline's thread, composed with
    // where the stream is to be.
    QCOMPARE(int(fixture.seeks->seeks().size()), 0);
    QMetaObject::invokeMethod(&player, "play");
    QTRY_COMPARE_WITH_TIMEOUT(int(fixture.seeks->seeks().size()), seekCount, playTimeout);
    if (seekCount == 0)
        return;
    const std::vector<SeekRecord> seeks = fixture.seeks->seeks();

    QFETCH(double, rate);
    QFETCH(int, flags);
    QFETCH(int, startType);
    QFETCH(gint64, startOffset);
    QFETCH(int, stopType);
    QFETCH(gint64, stopOffset);
    const auto expected = [now](gint64 offset) { return offset == -1 ? 0 : std::max<gint64>(now + offset, 0); };
    const SeekRecord &seek = seeks.front();
    QCOMPARE(seek.rate, rate);
    QCOMPARE(seek.format, GST_FORMAT_TIME);
    QCOMPARE(int(seek.flags), flags);
    const auto near
        = [](gint64 time, gint64 wanted) { return time >= wanted && time < wanted + gint64(GST_SECOND / 30); };
    QCOMPARE(int(seek.startType), startType);
    QVERIFY2(near(seek.start, expected(startOffset)), qPrintable(QString::number(seek.start - expected(startOffset))));
    QCOMPARE(int(seek.stopType), stopType);
    QVERIFY2(near(seek.stop, expected(stopOffset)), qPrintable(QString::number(seek.stop - expected(stopOffset))));
}

// Until the stream plays, changes wait: the first seek, sent once it plays, carries them.
void tst_TrickPlay::changesBeforeTheStreamPlaysWait()
{
    // No frame ever reaches the sink from a stream it cannot decode, so it never plays.
    ServedPlayer served({QStringLiteral("--video-codec"), QStringLiteral("jpeg")});
    QVERIFY(served.server.isRunning());
    QMetaObject::invokeMethod(&served.player, "play");
    // Can go on right after play here: with no decoded frame, play's own first seek is not sent
    // and cannot be mistaken for the test's.
    SeekRecorder seeks(findElement(served.player.currentPipeline(), "glimagesink").get(), SeekRecorder::HoldBack);

    LogCapture log;
    QMetaObject::invokeMethod(&served.player, "setPlaybackSpeed", Q_ARG(double, 2.0));
    QMetaObject::invokeMethod(&served.player, "setFrameMode", Q_ARG(QString, "Intra"));
    // One line for two calls: setting the speed composes a seek at once and needs the position,
    // while choosing the mode does not ask for it. The text is compared letter for letter with the
    // player's.
    QCOMPARE(log.errorLines(), QStringList{"Unable to retrieve current positio, using 0 for seek_start_position."});
    QCOMPARE(log.debugLines(),
             QStringList({"[setPlaybackSpeed] speed =  2", "[send_playback_speed_seek_event] Entering function",
                          "Playing forward: speed= 2", "[send_playback_speed_seek_event] Done.",
                          "setFrameMode:  \"Intra\"  selected"}));
    QCOMPARE(int(seeks.seeks().size()), 0);
}

void tst_TrickPlay::speedBoxStepsSendSeeks()
{
    TrickPlayFixture fixture;
    QVERIFY(fixture.start());
    const PlayerControls controls(fixture.player);
    fixture.seeks->clear();

    // The box goes from 1.0 to 1.1, then to 0, then to 0.1, and each change reaches the player as
    // a new speed.
    controls.speedBox->stepUp();
    controls.speedBox->setValue(0.0);
    // A spin box clamps values outside its range, so this shows that 0 can be chosen.
    QCOMPARE(controls.speedBox->value(), 0.0);
    controls.speedBox->stepUp();

    // None at speed 0; 1.1's gives way to 0.1's if it is still waiting for the pipeline's thread.
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.seeks->seeks().empty() && fixture.seeks->seeks().back().rate == 0.1, playTimeout);
    const std::vector<SeekRecord> seeks = fixture.seeks->seeks();
    // A third seek would mean that speed 0 had sent one.
    QVERIFY(seeks.size() <= 2);
    if (seeks.size() == 2)
        QCOMPARE(seeks[0].rate, 1.1);
}

void tst_TrickPlay::frameModeAtSpeedZeroStoresFlagsOnly()
{
    TrickPlayFixture fixture;
    QVERIFY(fixture.start());
    // Sends no seek itself, so the recorder is empty when the mode is chosen.
    QMetaObject::invokeMethod(&fixture.player, "setPlaybackSpeed", Q_ARG(double, 0.0));
    fixture.seeks->clear();

    LogCapture log;
    QMetaObject::invokeMethod(&fixture.player, "setFrameMode", Q_ARG(QString, "Intra"));
    QCOMPARE(log.debugLines(), QStringList{"setFrameMode:  \"Intra\"  selected"});
    QVERIFY(fixture.seeks->seeks().empty());

    QMetaObject::invokeMethod(&fixture.player, "setPlaybackSpeed", Q_ARG(double, 1.0));
    // The first seek after leaving speed 0 carries the flags stored meanwhile, 131 for Intra.
    QTRY_COMPARE_WITH_TIMEOUT(int(fixture.seeks->seeks().size()), 1, playTimeout);
    QCOMPARE(int(fixture.seeks->seeks()[0].flags), 131);
}

void tst_TrickPlay::seeksWithoutPipelineSendNothing()
{
    VideoPlayer player;
    LogCapture log;
    QMetaObject::invokeMethod(&player, "seekForward10");
    QMetaObject::invokeMethod(&player, "setPlaybackSpeed", Q_ARG(double, 2.0));
    QMetaObject::invokeMethod(&player, "setFrameMode", Q_ARG(QString, "Intra"));
    // Without a pipeline the slots log their own line and stop there: none of the lines about
    // composing a seek follow.
    QCOMPARE(log.debugLines(),
             QStringList({"[seekForward10] seek called", "[setPlaybackSpeed] speed =  2",
                          "setFrameMode:  \"Intra\"  selected"}));
}

void tst_TrickPlay::nextFrameStepsOneFramePerPress()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);
    QMetaObject::invokeMethod(&player, "play");
    // Waits until the stream has a position, so that the first press finds it playing.
    QTRY_VERIFY_WITH_TIMEOUT(position(player.currentPipeline()) >= 0, playTimeout);

    FrameLog frames(findElement(player.currentPipeline(), "glimagesink").get(), "sink");
    LogCapture log;
    QTest::mouseClick(controls.nextFrameButton, Qt::LeftButton);
    // From playing, a frame may be past the gate as the first press comes: the step is the last
    // frame to come, the one the label shows.
    QTRY_VERIFY_WITH_TIMEOUT(
        frames.count() > 0
            && std::llabs(labelPosition(controls.positionLabel) - gint64(frames.taken().back().pts))
                <= gint64(GST_USECOND),
        playTimeout);
    // Frames that slipped through before the first step's own: 0 or 1. Later counts build on it:
    // with 1, the log holds 2 frames after the first press, 3 after the second and 4 after the
    // third.
    const int early = frames.count() - 1;
    QVERIFY(early <= 1);
    for (int press = 2; press <= 3; ++press) {
        QTest::mouseClick(controls.nextFrameButton, Qt::LeftButton);
        // Waits for this step's frame before the next press, so that one press is matched with one
        // frame.
        QTRY_COMPARE_WITH_TIMEOUT(frames.count(), early + press, playTimeout);
    }
    const QString letThrough = QStringLiteral("    letting the next frame through");
    // Only the first press finds the player playing and pauses it; the others just let a frame
    // through.
    QCOMPARE(log.debugLines(),
             QStringList({"Next frame (forward)", "PAUSE called", letThrough, "Next frame (forward)", letThrough,
                          "Next frame (forward)", letThrough}));
    QVERIFY(!player.isPlaying());
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    // The server pauses once the steps stop, and nothing more is drawn.
    QTRY_COMPARE_WITH_TIMEOUT(GST_STATE(player.currentPipeline()), GST_STATE_PAUSED, playTimeout);
    // Counted again once the pipeline has paused, to show that the change of state let no further
    // frame through.
    QCOMPARE(frames.count(), early + 3);
}

void tst_TrickPlay::frameStepWithoutPipeline_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QString>("line");

    // The slot is stored by name so that one test body serves both directions.
    QTest::newRow("forward") << QByteArray("nextFrame") << "Next frame (forward)";
    QTest::newRow("backward") << QByteArray("previousFrame") << "Next frame (backward)";
}

void tst_TrickPlay::frameStepWithoutPipeline()
{
    QFETCH(QByteArray, slot);
    QFETCH(QString, line);

    VideoPlayer player;
    LogCapture log;
    // The call returns false if no slot has that name, so a renamed slot fails here and not as a
    // puzzling log difference.
    QVERIFY(QMetaObject::invokeMethod(&player, slot.constData()));
    // Both directions log the request first, then give up because there is no pipeline to step.
    QCOMPARE(log.debugLines(), QStringList({line, "    Gstreamer pipeline not running, aborting."}));
}

QTEST_MAIN(tst_TrickPlay)
#include "tst_trickplay.moc"
