/*
 * Plays streams from a local RTSP server process in a real VideoPlayer and checks the result at
 * several depths: buffers at the video sink, pixels on the screen, pad links, pipeline state and
 * the lines the player logs. Tests start play and pause as slots, then look elements up by name in
 * the player's current pipeline, which exists as soon as play has returned. Probes count or record
 * buffers on the way, while buffering, error, warning and end of stream messages are made here and
 * posted. Results arrive on other threads or through the event loop, so most checks poll with a
 * timeout. Where the log capture starts decides which lines a test sees.
 */
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

namespace {

// Milliseconds that a single wait may take at most. QTRY macros return as soon as their condition
// holds, so a large value costs time only when a test fails.
constexpr int playTimeout = 20000;

// Pads of the source element, named as the pad-added handler reports them.
QStringList sourcePadNames(GstElement *source)
{
    QStringList names;
    const GstIteratorPtr iterator(gst_element_iterate_src_pads(source));
    GValue item = G_VALUE_INIT;
    // Any result but OK ends the walk, also the RESYNC that a pad added meanwhile causes, so one
    // call can return a short list. The caller therefore polls until the number of names is right.
    while (gst_iterator_next(iterator.get(), &item) == GST_ITERATOR_OK) {
        names.append(QString::fromUtf8(GST_PAD_NAME(GST_PAD(g_value_get_object(&item)))));
        // Drops the reference to this pad and keeps the value usable for the next one. The name
        // has been copied into the QString by then.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    names.sort();
    return names;
}

// Reads the media field from the first structure of the pad's caps. The pad must exist and have
// its caps already, as current caps are null before that; the caller first waits for the player's
// lines about the pads.
QString mediaOfPad(GstElement *source, const QString &padName)
{
    const GstPadPtr pad(gst_element_get_static_pad(source, padName.toUtf8().constData()));
    const GstCapsPtr caps(gst_pad_get_current_caps(pad.get()));
    return QString::fromUtf8(gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media"));
}

void postBuffering(GstElement *pipeline, int percent)
{
    // Posting takes ownership of the message, so it is not unreferenced here.
    gst_element_post_message(pipeline, gst_message_new_buffering(GST_OBJECT(pipeline), percent));
}

// Distinct colours in the image, capped: a blank area has one.
int distinctColours(const QImage &image, int cap)
{
    // Samples every fourth pixel in both directions and stops at the cap. With a cap of 2, a
    // result of 1 means that all samples are alike; an image without pixels gives 0, so a
    // comparison with 1 also fails on an empty grab.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() < cap; y += 4)
        for (int x = 0; x < image.width() && colours.size() < cap; x += 4)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

} // namespace

// Lets GstState be a column type for addColumn and QFETCH. It has to stand at global scope, before
// the first use.
Q_DECLARE_METATYPE(GstState)

class tst_Stream : public QObject
{
    Q_OBJECT

private slots:
    void framesReachSinkAndWindow();
    void padAddedLinksVideoOnly_data();
    void padAddedLinksVideoOnly();
    void onvifParserPassesPlainRtpUnchanged();
    void bufferingPausesAndResumes_data();
    void bufferingPausesAndResumes();
    void busProblemsAreLogged_data();
    void busProblemsAreLogged();
    void serverErrorIsLogged();
};

void tst_Stream::framesReachSinkAndWindow()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    // Grabs from the screen by window id, because QWidget::grab would render only what Qt itself
    // paints and miss the sink's picture.
    const QImage before = QGuiApplication::primaryScreen()->grabWindow(controls.videoWidget->winId()).toImage();
    QCOMPARE(distinctColours(before, 2), 1);

    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    const GstElementPtr sink = findElement(player.currentPipeline(), "glimagesink");
    BufferCounter frames(sink.get());
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 30, playTimeout);

    // The sink draws into the video area's own native window.
    QTRY_VERIFY_WITH_TIMEOUT(
        distinctColours(QGuiApplication::primaryScreen()->grabWindow(controls.videoWidget->winId()).toImage(), 8) >= 8,
        playTimeout);
}

void tst_Stream::padAddedLinksVideoOnly_data()
{
    QTest::addColumn<QStringList>("serverArguments");
    // The lines expected after "Received new pad" for a video pad.
    QTest::addColumn<QStringList>("videoVerdict");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QByteArray>("decoder");    // the one built for the stream
    QTest::addColumn<QStringList>("described"); // what the description alone tells

    const QStringList linked{"Link succeeded (type 'application/x-rtp')."};
    QTest::newRow("H.264 video") << QStringList() << linked << true << QByteArray("avdec_h264") << QStringList();
    QTest::newRow("H.264 video and audio")
        << QStringList{"--audio"} << linked << true << QByteArray("avdec_h264") << QStringList();
    QTest::newRow("H.265 video") << QStringList{"--video-codec", "h265"} << linked << true << QByteArray("avdec_h265")
                                 << QStringList();
    QTest::newRow("JPEG video") << QStringList{"--video-codec", "jpeg"} << QStringList() << false
                                << QByteArray("avdec_h264")
                                << QStringList{
                                       "The stream has no video the player can show: its video is JPEG, and the "
                                       "player shows H.264 and H.265 only."};
}

void tst_Stream::padAddedLinksVideoOnly()
{
    QFETCH(QStringList, serverArguments);
    QFETCH(QStringList, videoVerdict);
    QFETCH(bool, decodes);
    QFETCH(QByteArray, decoder);
    QFETCH(QStringList, described);

    ServedPlayer served(serverArguments);
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    // Must exist before play starts, or the first lines about pads could be missed.
    LogCapture log;
    QMetaObject::invokeMethod(&player, "play");
    BufferCounter frames(findElement(player.currentPipeline(), "glimagesink").get());
    // A row with a described line ends in this branch; pad lines, links and decoder are compared
    // only for rows without one.
    if (!described.isEmpty()) {
        // The description tells, whatever pads come meanwhile: the stream is let go.
        QTRY_VERIFY_WITH_TIMEOUT(log.printedLines().contains(described.first()), playTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(!player.currentPipeline(), playTimeout);
        return;
    }

    const GstElementPtr source = findElement(player.currentPipeline(), "rtspsrc");
    const int streams = serverArguments.contains(QLatin1String("--audio")) ? 2 : 1;
    QTRY_COMPARE_WITH_TIMEOUT(sourcePadNames(source.get()).size(), streams, playTimeout);
    // Two lines for each pad, the announcement and the verdict: 2 for video alone, 4 with audio.
    // Once they are there, the handler has dealt with each pad and its media can be read below.
    QTRY_COMPARE_WITH_TIMEOUT(log.printedLines().size(), 2 * streams, playTimeout);

    QStringList expected;
    for (const QString &pad : sourcePadNames(source.get())) {
        QStringList padLines{
            QStringLiteral("Received new pad '%1' from '%2':").arg(pad, GST_ELEMENT_NAME(source.get()))};
        const QString media = mediaOfPad(source.get(), pad);
        if (media == QLatin1String("video"))
            padLines += videoVerdict;
        else
            padLines += QStringLiteral("New pad has type application/x-rtp, but media is %1, not video. Ignoring.")
                            .arg(media);
        expected += padLines;
    }
    // Pads may arrive in either order, and two pads' lines may interleave.
    QStringList printed = log.printedLines();
    printed.sort();
    expected.sort();
    QCOMPARE(printed, expected);

    const GstElementPtr parser = findElement(player.currentPipeline(), "rtponvifparse");
    const GstPadPtr parserSink(gst_element_get_static_pad(parser.get(), "sink"));
    // The logged verdict alone would not prove the link, so the parser's own sink pad is asked.
    QCOMPARE(bool(gst_pad_is_linked(parserSink.get())), decodes);
    QVERIFY(findElement(player.currentPipeline(), decoder.constData()));
    if (decodes)
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, playTimeout);
}

namespace {

// The bytes and timestamps of the first buffers through a pad.
class BufferLog
{
public:
    BufferLog(GstElement *element, const char *padName)
        : pad(gst_element_get_static_pad(element, padName))
    {
        // The callback runs on a streaming thread and holds its own share of the log, so the
        // entries and their mutex stay alive even if a call is still under way while this object
        // is destroyed.
        probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [log = log](GstPadProbeInfo *info) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            QMutexLocker lock(&log->mutex);
            // Keeps the first 60 entries and ignores later ones, which bounds memory and leaves
            // the start of the stream in place. An entry is the timestamp in nanoseconds, a colon
            // and the bytes, such as "40000000:" and the packet, so a change in either makes
            // entries differ.
            if (log->entries.size() < 60)
                log->entries.append(QByteArray::number(qulonglong(GST_BUFFER_PTS(buffer))) + ':'
                                    + QByteArray(reinterpret_cast<const char *>(map.data), int(map.size)));
            gst_buffer_unmap(buffer, &map);
            return GST_PAD_PROBE_OK;
        });
    }
    ~BufferLog() { gst_pad_remove_probe(pad.get(), probeId); }

    // Returns a copy, shorter than count while fewer buffers have passed, so callers wait for the
    // size they need.
    QList<QByteArray> first(int count) const
    {
        QMutexLocker lock(&log->mutex);
        return log->entries.mid(0, count);
    }

private:
    struct Log
    {
        QMutex mutex;
        QList<QByteArray> entries;
    };
    GstPadPtr pad;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    gulong probeId;
};

} // namespace

void tst_Stream::onvifParserPassesPlainRtpUnchanged()
{
    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    PlayerControls(served.player).tcpOption->click(); // not in replay mode: the server adds no extension
    QMetaObject::invokeMethod(&served.player, "play");
    const GstElementPtr parser = findElement(served.player.currentPipeline(), "rtponvifparse");
    BufferLog in(parser.get(), "sink");
    // The two logs are compared from their first entry on, so both probes have to be in place
    // before the first packet: one seen by a single probe would shift all that follow.
    BufferLog out(parser.get(), "src");

    // Waiting on the output is enough, as a packet crosses the sink pad before it leaves through
    // the source pad.
    QTRY_COMPARE_WITH_TIMEOUT(out.first(40).size(), 40, playTimeout);
    // The source's packets carry no replay extension; the parser changes none of them.
    const QList<QByteArray> received = in.first(40);
    QCOMPARE(out.first(40), received);
}

void tst_Stream::bufferingPausesAndResumes_data()
{
    QTest::addColumn<bool>("userPaused");
    QTest::addColumn<QList<int>>("levels");
    QTest::addColumn<GstState>("stateAfter");

    QTest::newRow("50%") << false << QList<int>{50} << GST_STATE_PAUSED;
    QTest::newRow("0%") << false << QList<int>{0} << GST_STATE_PAUSED;
    // The upper edge: one percent short of full still pauses.
    QTest::newRow("99%") << false << QList<int>{99} << GST_STATE_PAUSED;
    QTest::newRow("50% then 100%") << false << QList<int>{50, 100} << GST_STATE_PLAYING;
    // A full buffer must not undo the user's own pause.
    QTest::newRow("paused by user, 100%") << true << QList<int>{100} << GST_STATE_PAUSED;
    QTest::newRow("paused by user, 50% then 100%") << true << QList<int>{50, 100} << GST_STATE_PAUSED;
}

void tst_Stream::bufferingPausesAndResumes()
{
    QFETCH(bool, userPaused);
    QFETCH(QList<int>, levels);
    QFETCH(GstState, stateAfter);

    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    QMetaObject::invokeMethod(&player, "play");
    if (userPaused)
        QMetaObject::invokeMethod(&player, "pause");
    GstElement *pipeline = player.currentPipeline();

    // Starts after play and pause, so that the exact comparison below sees just the lines for the
    // levels posted.
    LogCapture log;
    QStringList expectedLog;
    for (int percent : levels) {
        postBuffering(pipeline, percent);
        expectedLog.append(QStringLiteral("Buffering level:  %1").arg(percent));
        // Waits for each level to be handled before the next is posted. For 50 then 100, the list
        // must hold one line, then two.
        QTRY_COMPARE(log.debugLines(), expectedLog);
    }
    // State changes go out in order on the pipeline's thread.
    QTRY_COMPARE(targetState(pipeline), stateAfter);
    // isPlaying tells what the user asked for, not the pause for buffering: the 50% row expects a
    // paused pipeline and still true here.
    QCOMPARE(player.isPlaying(), !userPaused);
}

void tst_Stream::busProblemsAreLogged_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line"); // %1: the decoder's name
    QTest::addColumn<bool>("playsOn");
    QTest::addColumn<bool>("kept"); // the pipeline, with its last frame

    QTest::newRow("error") << int(GST_MESSAGE_ERROR) << "Error from %1: Broken frame (decoder detail)" << false
                           << false;
    QTest::newRow("warning") << int(GST_MESSAGE_WARNING) << "Warning from %1: Broken frame (decoder detail)" << true
                             << true;
    QTest::newRow("end of stream") << int(GST_MESSAGE_EOS) << "End of stream from %1" << false << true;
}

void tst_Stream::busProblemsAreLogged()
{
    QFETCH(int, type);
    QFETCH(QString, line);
    QFETCH(bool, playsOn);
    QFETCH(bool, kept);

    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    QMetaObject::invokeMethod(&player, "play");
    // The end of stream of a recording that plays.
    QVERIFY(waitUntilStarted(player, playTimeout));
    // Holding the decoder keeps its name readable below, after an error has made the player let
    // the pipeline go.
    const GstElementPtr decoder = findElement(player.currentPipeline(), "avdec_h264");

    LogCapture log;
    GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "Broken frame");
    GstObject *origin = GST_OBJECT(decoder.get());
    GstMessage *message = type == GST_MESSAGE_ERROR ? gst_message_new_error(origin, error, "decoder detail")
        : type == GST_MESSAGE_WARNING               ? gst_message_new_warning(origin, error, "decoder detail")
                                                    : gst_message_new_eos(origin);
    // The error and warning messages hold their own copy of the error, so this one is freed
    // whichever type was built.
    g_error_free(error);
    // Straight onto the bus: the bin would otherwise hold back an end of stream from a non-sink.
    const GstBusPtr bus(gst_element_get_bus(player.currentPipeline()));
    // The bus takes over the message. Comparing the whole list afterwards also proves that it was
    // logged just once.
    gst_bus_post(bus.get(), message);
    QTRY_COMPARE(log.errorLines(), QStringList{line.arg(GST_ELEMENT_NAME(decoder.get()))});

    // A warning changes nothing; an error lets the stream go, as Stop does; at the end of the
    // stream the last frame stays, paused.
    QCOMPARE(player.isPlaying(), playsOn);
    QCOMPARE(bool(player.currentPipeline()), kept);
}

void tst_Stream::serverErrorIsLogged()
{
    ServerProcess server;
    QVERIFY(server.isRunning());
    VideoPlayer player;
    player.show();
    // The suffix turns the served address into a path the server does not know, which it answers
    // with 404.
    setPlayerUrl(player, server.url() + QStringLiteral("-unknown"));
    LogCapture log;
    QMetaObject::invokeMethod(&player, "play");

    // Looked up right after play, before the error can take the pipeline away; its name is needed
    // for the prefix.
    const GstElementPtr source = findElement(player.currentPipeline(), "rtspsrc");
    const QString prefix = QStringLiteral("Error from %1: ").arg(GST_ELEMENT_NAME(source.get()));
    QTRY_VERIFY_WITH_TIMEOUT(!log.errorLines().filter(prefix).isEmpty(), playTimeout);
    const QStringList lines = log.errorLines().filter(prefix);
    QCOMPARE(lines.size(), 1);
    // Only the start and end are compared, since the detail between them carries GStreamer's
    // source location, which varies by build. The last bracket closes that detail, the one before
    // it closes "(404".
    QVERIFY2(lines.first().startsWith(prefix + QStringLiteral("Not found (")), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(QStringLiteral(" Not Found (404))")), qPrintable(lines.first()));
}

QTEST_MAIN(tst_Stream)
#include "tst_stream.moc"
