/*
 * Runs the player window against local servers and checks what a user would see: the status line's
 * text, the state of the buttons, the times in the labels and the frame at the video sink. A test
 * either builds a VideoPlayer itself and clicks its controls, or lets a Session open and play a
 * stream first. Results that arrive through the event loop are polled up to a shared timeout,
 * while a plain comparison demands that the state is already right. Tests with several cases take
 * their rows from the matching _data slot. The full screen test sends its input through xdotool,
 * so it needs an X display and that program.
 */
#include "cadence.h"
#include "hostileserver.h"
#include "pipeline/streamclock.h"
#include "player/videoplayer.h"
#include "testsupport.h"
#include "timeline/recordingtimeline.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <optional>

namespace {

// Milliseconds, the unit of both the QTRY macros and QElapsedTimer. It is an upper limit: a wait
// ends as soon as its condition holds.
constexpr int timeout = 30000;
const QString replayPath = QStringLiteral("/replay/RI1_CAM-1-VIDEO-1");

// Searches by object name through all descendants. The player keeps ownership, and the result is
// null if no label has that name.
QLabel *statusLineOf(VideoPlayer &player)
{
    return player.findChild<QLabel *>(QStringLiteral("statusLine"));
}

// Serves both as text typed into the editor and as text expected in the labels, so both sides use
// the same time zone and the same millisecond form.
QString localTime(gint64 time)
{
    return dateTimeFromStreamClock(time).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"));
}

// The buttons that need a stream are as after Stop.
bool stoppedLook(const PlayerControls &controls)
{
    return showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay) && !controls.stopButton->isEnabled()
        && !controls.backButton->isEnabled() && !controls.forwardButton->isEnabled()
        && !controls.previousFrameButton->isEnabled() && !controls.nextFrameButton->isEnabled();
}

// Blocks until the program has ended. QProcess::execute gives a negative value if it cannot be
// started or crashes, so a machine without xdotool gets false here. The window's own events are
// handled later, in the wait that follows the call.
bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool pointAt(QWidget *widget)
{
    // xdotool moves the pointer in screen coordinates, so the centre of the widget is mapped from
    // its own coordinates first.
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
}

// Each value selects one setup in the switch of failuresSayWhy, so a new one needs a case there as
// well as a data row.
enum class Fault { ClosedPort, UnknownPath, HttpServer, WrongPassword, NoVideo };

} // namespace

// Lets the enum travel through a test data column and QFETCH. The macro specialises a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

// What the window tells the user: the status line, the buttons, and the picture after each action.
class tst_WindowStatus : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once before the tests and cleanupTestCase once after them. A slot
    // ending in _data runs before its test and fills the table, and the test then runs once for
    // each row.
    void initTestCase();
    void cleanupTestCase();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void endOfTheRecording();
    void timeOutsideTheRecording_data();
    void timeOutsideTheRecording();
    void pausedJumpShowsItsFrame_data();
    void pausedJumpShowsItsFrame();
    void editorTakesWhatPeopleType_data();
    void editorTakesWhatPeopleType();
    void focusThroughTheEditorSeeksNothing();
    void snapshotAndExportSayWhere();
    void fullScreenAndKeys();
    void controlsTellTheirKeys();

private:
    // Lives for the whole run. Within this class only the unknown path row uses its URL; the other
    // tests start a server of their own or go through a Session.
    std::unique_ptr<ServerProcess> server;
};

void tst_WindowStatus::initTestCase()
{
    // If the server does not come up, the failed check here makes Qt Test skip all the test
    // functions.
    server = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(server->isRunning());
}

void tst_WindowStatus::cleanupTestCase()
{
    server.reset();
}

void tst_WindowStatus::failuresSayWhy_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("said"); // a pattern; %1 is the server, host:port
    QTest::newRow("closed port") << Fault::ClosedPort
                                 << QStringLiteral("Could not connect to %1: the connection was refused.");
    QTest::newRow("unknown path") << Fault::UnknownPath
                                  << QStringLiteral("The server at %1 has no such stream (404 Not Found).");
    QTest::newRow("an HTTP server") << Fault::HttpServer << QStringLiteral("What answers at %1 is not an RTSP server.");
    QTest::newRow("wrong password") << Fault::WrongPassword
                                    << QStringLiteral(
                                           "The server at %1 refused the user name and password (401 Unauthorized).");
    QTest::newRow("no video it can show")
        << Fault::NoVideo
        << QStringLiteral("The stream has no video the player can show: its video is JPEG, and the player shows "
                          "H.264 and H.265 only.");
}

// Each failure says in words what went wrong and where, never with a password; the window is then
// as after Stop, and play tries again.
void tst_WindowStatus::failuresSayWhy()
{
    QFETCH(Fault, fault);
    QFETCH(QString, said);

    // Declared outside the switch and ahead of the player, so that whichever is filled lives
    // through both attempts to play and is destroyed after the player.
    std::optional<ServerProcess> faultyServer;
    std::optional<HostileServer> httpServer;
    std::optional<PasswordFile> passwordFile;
    QString url;
    switch (fault) {
    case Fault::ClosedPort: {
        // Port 0 lets the system pick a free port. The probe closes at the end of this case, so by
        // the time the player connects nobody listens there and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("rtsp://127.0.0.1:%1%2").arg(probe.serverPort()).arg(replayPath);
        break;
    }
    case Fault::UnknownPath:
        url = server->url() + QStringLiteral("-unknown");
        break;
    case Fault::HttpServer: {
        HostileServer::Misbehaviour http;
        // Gives the same reply whatever the request is. The Content-Length of 6 is the five
        // letters of the body plus its newline.
        http.answer = [](const QByteArray &, const QByteArray &) {
            return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\nhello\n");
        };
        httpServer.emplace(http);
        url = httpServer->url();
        break;
    }
    case Fault::WrongPassword:
        passwordFile.emplace("Open-Sesame-7");
        faultyServer.emplace(QStringList{QStringLiteral("--user"), QStringLiteral("viewer"),
                                         QStringLiteral("--password-file"), passwordFile->fileName()});
        QVERIFY(faultyServer->isRunning());
        url = faultyServer->url();
        url.insert(url.indexOf(QLatin1String("://")) + 3, QStringLiteral("viewer:Closed-Sesame-8@"));
        break;
    case Fault::NoVideo:
        faultyServer.emplace(QStringList{QStringLiteral("--video-codec"), QStringLiteral("jpeg")});
        QVERIFY(faultyServer->isRunning());
        url = faultyServer->url();
        break;
    }
    // QUrl::host() leaves out the user name and password, so the expected text holds neither. The
    // URL has to name its port, since port() gives -1 otherwise.
    const QString host = QUrl(url).host() + QLatin1Char(':') + QString::number(QUrl(url).port());
    // Only patterns with a place for the server go through arg(), which warns when it finds
    // nothing to replace. The row for a stream without usable video has no such place.
    const QString expected = said.contains(QLatin1String("%1")) ? said.arg(host) : said;

    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    QLabel *status = statusLineOf(player);
    QVERIFY(status);
    setPlayerUrl(player, url);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // Compared without a wait: the click itself must already have set this text.
    QCOMPARE(status->text(), QStringLiteral("Connecting to %1.").arg(host));
    // Polled finely, for the figure.
    while (status->text() != expected && clock.elapsed() < timeout)
        QTest::qWait(1);
    // A timeout merely ends the loop; the comparison below is then what fails, and it prints the
    // text that was there instead.
    const qint64 toldAfter = clock.elapsed();
    QCOMPARE(status->text(), expected);
    // The word is part of both the right and the wrong password, so either of them in the message
    // fails the test.
    QVERIFY(!status->text().contains(QLatin1String("Sesame")));
    QVERIFY(stoppedLook(controls));
    QVERIFY(!player.currentPipeline());
    std::fprintf(stderr, "%s: said %lld ms after the click on play\n", QTest::currentDataTag(), toldAfter);

    // Play tries again, and fails the same way; nothing waits meanwhile.
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // The pipeline must exist right after the click and then go away again. Seeing both shows that
    // a second attempt really ran, and that the text compared last is not just left over from the
    // first.
    QVERIFY(player.currentPipeline());
    QTRY_VERIFY_WITH_TIMEOUT(!player.currentPipeline(), timeout);
    QCOMPARE(status->text(), expected);
}

// At the recording's end the last frame stays and play shows; seeks and steps go on from there,
// and play starts the recording again.
void tst_WindowStatus::endOfTheRecording()
{
    // Four seconds, so that the test reaches the end twice without a long wait.
    ServerProcess shortServer({QStringLiteral("--duration"), QStringLiteral("4")});
    QVERIFY(shortServer.isRunning());
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);
    QLabel *status = statusLineOf(player);
    setPlayerUrl(player, shortServer.url());
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(waitUntilStarted(player, timeout));
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Playing."), timeout);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("End of the recording."), timeout);
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPlay));
    QVERIFY(controls.previousFrameButton->isEnabled() && controls.backButton->isEnabled());
    // Kept across the restart below. The later checks read the same sink, so they rely on play
    // going on with the same pipeline after the end.
    const GstElementPtr sink = findElement(player.currentPipeline(), "glimagesink");
    const GstClockTime last = frameOnScreen(sink.get());
    // In a recording of 4 s, a frame later than 3 s lies in the last second. This guards against
    // taking a frame from the middle for the last one.
    QVERIFY(GST_CLOCK_TIME_IS_VALID(last) && gint64(last) > archiveStart + 3 * GST_SECOND);

    // Play starts the recording again.
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // The icon must change with the click, while the position is waited for. A label within the
    // first second shows that play went back to the start.
    QVERIFY(showsIcon(controls.playPauseButton, QStyle::SP_MediaPause));
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart
                                 && labelPosition(controls.positionLabel) < archiveStart + GST_SECOND,
                             timeout);
    // And at its end once more, the frame before the last shows.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("End of the recording."), timeout);
    // The second run has to end on the very same frame, because the step back is measured from it:
    // exactly one frame time earlier, at the sink and then in the label.
    QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(sink.get()), last, timeout);
    QTest::mouseClick(controls.previousFrameButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(frameOnScreen(sink.get()) == last - frameTime, timeout);
    QTRY_COMPARE_WITH_TIMEOUT(labelPosition(controls.positionLabel), gint64(last - frameTime), timeout);
}

void tst_WindowStatus::timeOutsideTheRecording_data()
{
    QTest::addColumn<gint64>("typed");
    QTest::addColumn<bool>("before");
    // Times are in nanoseconds, and 86400 is the seconds of a day. For the year, 365 * 86400 =
    // 31536000 still fits an int, and GST_SECOND then widens the product to 64 bits.
    QTest::newRow("a day before") << archiveStart - 86400 * GST_SECOND << true;
    QTest::newRow("a year after") << archiveStart + 365 * 86400 * GST_SECOND << false;
}

void tst_WindowStatus::timeOutsideTheRecording()
{
    QFETCH(gint64, typed);
    QFETCH(bool, before);
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QLabel *status = statusLineOf(session.player);
    // Typed whole, as people type dates and times.
    session.typeInto(session.controls.positionEdit, localTime(typed));
    // The status line quotes the end of the recording, so this holds only while the server of a
    // default Session serves 60 s.
    const gint64 end = archiveStart + 60 * GST_SECOND;
    QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                              QStringLiteral("%1 is %2 the recording, which runs from %3 to %4: showing its %5.")
                                  .arg(localTime(typed), before ? "before" : "after", localTime(archiveStart),
                                       localTime(end), before ? "start" : "end"),
                              timeout);
    // A time before the recording lands on its start and plays on; a time after it lands on its
    // end.
    const gint64 landing = before ? archiveStart : end;
    // From the start the position keeps moving, so the polling has to catch it within the first
    // second. At the end it stands still.
    QTRY_VERIFY_WITH_TIMEOUT(std::llabs(session.position() - landing) < GST_SECOND, timeout);
    // Past its end, the last frame stands, paused.
    QCOMPARE(session.player.isPlaying(), before);
}

void tst_WindowStatus::pausedJumpShowsItsFrame_data()
{
    // The two rows differ in what the player reports. Paused, isPlaying() is false and the button
    // offers play; at speed 0 it still counts as playing and the button offers pause, although the
    // picture stands in both.
    QTest::addColumn<bool>("atSpeedZero");
    QTest::newRow("paused") << false;
    QTest::newRow("at speed 0") << true;
}

// Paused, or at speed 0, "+ 10s" shows the frame 10 s on, and the label its time; the picture
// holds there, and play (or speed 1) goes on from it, every frame drawn.
void tst_WindowStatus::pausedJumpShowsItsFrame()
{
    QFETCH(bool, atSpeedZero);
    Session session({QStringLiteral("--duration"), QStringLiteral("60"), QStringLiteral("--width"),
                     QStringLiteral("1920"), QStringLiteral("--height"), QStringLiteral("1080")});
    QVERIFY(session.open());
    QVERIFY(session.play());
    // Starts the jump from a little over 2 s, so it lands a little over 12 s, well inside the 60 s
    // recording.
    QVERIFY(session.waitForPosition([](gint64 at) { return at > archiveStart + 2 * GST_SECOND; }));
    const GstElementPtr sink = session.element("glimagesink");
    const std::unique_ptr<FrameMeter> meter = session.meter();
    QLabel *status = statusLineOf(session.player);
    if (atSpeedZero) {
        session.typeInto(session.controls.speedBox, QStringLiteral("0"));
    } else {
        QVERIFY(session.pause());
        QCOMPARE(status->text(), QStringLiteral("Paused."));
    }
    // Paused once the sink has prerolled, with the frame that came last.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            GstState state = GST_STATE_VOID_PENDING;
            // A timeout of 0 makes this a question and not a wait, so the event loop keeps running
            // between polls. While the sink still prerolls the answer is GST_STATE_CHANGE_ASYNC,
            // and only SUCCESS together with PAUSED ends the polling.
            return gst_element_get_state(session.player.currentPipeline(), &state, nullptr, 0)
                == GST_STATE_CHANGE_SUCCESS
                && state == GST_STATE_PAUSED;
        }(),
        timeout);
    // Read only now, because until the state has settled another frame could still replace the one
    // on screen.
    const GstClockTime held = frameOnScreen(sink.get());
    // Held: no frame comes for a second.
    const int framesHeld = meter->framesSeen();
    QTest::qWait(1000);
    // The count shows that nothing was delivered in that second, the next line that the frame on
    // screen is unchanged.
    QCOMPARE(meter->framesSeen(), framesHeld);
    QCOMPARE(frameOnScreen(sink.get()), held);
    // Taken before the click, to show later that the pixels changed and not only the time of the
    // frame at the sink.
    const QImage before = grab(session.controls.videoWidget);

    QElapsedTimer clock;
    clock.start();
    session.click(session.controls.forwardButton);
    // Polled finely: the figure is the time to the new frame, not to the next look. The seek's
    // flush leaves the sink without a frame for a moment.
    const auto newFrame = [&] {
        const GstClockTime shown = frameOnScreen(sink.get());
        // Without the check for validity, the moment with no frame would count as a new one, since
        // GST_CLOCK_TIME_NONE also differs from the held time.
        return GST_CLOCK_TIME_IS_VALID(shown) && shown != held;
    };
    while (!newFrame() && clock.elapsed() < timeout)
        QTest::qWait(1);
    const qint64 shownAfter = clock.elapsed();
    QVERIFY(newFrame());
    const gint64 landed = gint64(frameOnScreen(sink.get()));
    // The landing may be off by one frame either way, because the target can fall between two
    // frames. On failure the actual distance in nanoseconds is printed.
    QVERIFY2(std::llabs(landed - gint64(held) - 10 * GST_SECOND) <= gint64(frameTime),
             qPrintable(QString::number(landed - gint64(held))));
    // From here on the landed frame is the reference: the label has to show its time, not the
    // calculated target.
    QTRY_COMPARE_WITH_TIMEOUT(labelPosition(session.controls.positionLabel), landed, timeout);
    QTRY_VERIFY_WITH_TIMEOUT(grab(session.controls.videoWidget) != before, timeout);
    QCOMPARE(session.player.isPlaying(), atSpeedZero);
    QVERIFY(showsIcon(session.controls.playPauseButton, atSpeedZero ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    std::fprintf(stderr, "%s \"+ 10s\": the new frame at the sink %lld ms after the click\n", QTest::currentDataTag(),
                 shownAfter);

    // Counted before playback resumes, so that the cadence check includes the first frames after
    // the hold.
    const int framesBefore = meter->framesSeen();
    if (atSpeedZero)
        session.typeInto(session.controls.speedBox, QStringLiteral("1"));
    else
        session.click(session.controls.playPauseButton);
    VERIFY_CADENCE(*meter, framesBefore, everyFrame);
    QTRY_VERIFY_WITH_TIMEOUT(session.position() > landed, timeout);
    // The upper bound shows that playback went on from the landed frame and did not skip ahead by
    // the time spent holding.
    QVERIFY(session.position() < landed + 5 * GST_SECOND);
}

void tst_WindowStatus::editorTakesWhatPeopleType_data()
{
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<bool>("iso");
    QTest::newRow("typed over a selection") << false << false;
    QTest::newRow("ISO 8601, pasted") << true << true;
    QTest::newRow("ISO 8601, typed over a selection") << false << true;
}

// A whole date and time, in the editor's form or in ISO 8601, goes there on Return.
void tst_WindowStatus::editorTakesWhatPeopleType()
{
    QFETCH(bool, pasted);
    QFETCH(bool, iso);
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // 41.5 s into the recording, so the 5 s allowed after it in the check below end at 46.5 s,
    // short of the end at 60 s.
    const gint64 wanted = archiveStart + 41 * GST_SECOND + 500 * GST_MSECOND;
    const QDateTime at = dateTimeFromStreamClock(wanted);
    // The ISO form is in UTC and ends in Z, while the editor's own form is local time. Both name
    // the same moment, so one expected position serves every row.
    const QString text = iso ? at.toUTC().toString(Qt::ISODateWithMs) : localTime(wanted);
    QDateTimeEdit *editor = session.controls.positionEdit;
    editor->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(editor->hasFocus());
    // Selects the whole text, so that what follows replaces all of it and not just one section of
    // the date.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    if (pasted) {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    } else {
        QTest::keyClicks(editor, text);
    }
    // The check below accepts one frame before the wanted time, which may fall between two frames.
    // While the sink has no frame, its invalid time becomes -1 as a gint64, fails the lower bound
    // and the polling goes on.
    const GstElementPtr sink = session.element("glimagesink");
    QTest::keyClick(editor, Qt::Key_Return);
    // Played from there: the frames shown are the ones after it.
    QTRY_VERIFY_WITH_TIMEOUT(gint64(frameOnScreen(sink.get())) >= wanted - gint64(frameTime)
                                 && gint64(frameOnScreen(sink.get())) < wanted + 5 * GST_SECOND,
                             timeout);
    QVERIFY(session.player.isPlaying());
}

// Focus that only passes through the editor asks the server for nothing.
void tst_WindowStatus::focusThroughTheEditorSeeksNothing()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    // The PLAY requests made so far, from starting the stream. The test passes only if this number
    // is the same at the end.
    const int plays = session.requests(QStringLiteral("PLAY")).size();
    QDateTimeEdit *editor = session.controls.positionEdit;
    QTest::mouseClick(editor, Qt::LeftButton);
    QTRY_VERIFY(editor->hasFocus());
    // Capturing starts once the editor has the focus, so the check covers only what the click on
    // Stop brings about.
    LogCapture log;
    session.click(session.controls.stopButton);
    QVERIFY(log.debugLines().filter(QStringLiteral("w00t")).isEmpty());
    QCOMPARE(session.requests(QStringLiteral("PLAY")).size(), plays);
}

// The snapshot and the clip say where they were written, and how large they are; the marks show
// as times, and a new URL clears them.
void tst_WindowStatus::snapshotAndExportSayWhere()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString previous = QDir::currentPath();
    // Snapshots and clips are expected in the current directory, so it is moved to the temporary
    // folder before the session starts.
    QDir::setCurrent(folder.path());
    // Locals are destroyed in reverse order: first the session, then this guard restores the
    // directory, and only then is the folder removed, when it is no longer the current one.
    const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QLabel *status = statusLineOf(session.player);
    QLabel *marks = session.player.findChild<QLabel *>(QStringLiteral("marks"));
    QVERIFY(marks);
    QCOMPARE(marks->text(), QStringLiteral("In: none  Out: none"));

    // A frame that has reached the sink's pad may not be drawn yet; a snapshot takes the one drawn.
    const GstElementPtr sink = session.element("glimagesink");
    QTRY_VERIFY_WITH_TIMEOUT(GST_CLOCK_TIME_IS_VALID(frameOnScreen(sink.get())), timeout);
    session.click(session.controls.snapshotButton);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QLatin1String("Snapshot saved to ")), timeout);
    const QStringList saved = QDir(folder.path()).entryList({QStringLiteral("snapshot-*.png")});
    // Exactly one file, which also makes first() below valid.
    QCOMPARE(saved.size(), 1);
    const QString path = QDir(folder.path()).filePath(saved.first());
    // The size is read from the disk after the message appeared, so the file must be completely
    // written by the time the player announces it.
    QCOMPARE(status->text(), QStringLiteral("Snapshot saved to %1 (%2 bytes).").arg(path).arg(QFileInfo(path).size()));

    QPushButton *markIn = session.controls.markInButton;
    QPushButton *markOut = session.controls.markOutButton;
    QPushButton *exportButton = session.controls.exportButton;
    QVERIFY(markIn && markOut && exportButton);
    session.click(markIn);
    // Read straight after the click because the video plays on. The label is later compared with
    // the time of this frame, and the same goes for the out mark.
    const gint64 in = gint64(frameOnScreen(sink.get()));
    // Puts more than 2 s between the marks, so there is something to export.
    QVERIFY(session.waitForPosition([in](gint64 at) { return at > in + 2 * GST_SECOND; }));
    session.click(markOut);
    const gint64 out = gint64(frameOnScreen(sink.get()));
    QCOMPARE(marks->text(), QStringLiteral("In: %1  Out: %2").arg(localTime(in), localTime(out)));
    session.click(exportButton);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QLatin1String("Exported ")), timeout);
    const QStringList clips = QDir(folder.path()).entryList({QStringLiteral("clip-*.mp4")});
    QCOMPARE(clips.size(), 1);
    const QString clip = QDir(folder.path()).filePath(clips.first());
    // The length of the clip is not known in advance, so only its form is checked: 2.040 matches,
    // 2.04 does not. The path is escaped because characters such as its dots would otherwise act
    // as pattern signs.
    QVERIFY2(QRegularExpression(QStringLiteral("^Exported %1: \\d+\\.\\d{3} s, %2 bytes\\.$")
                                    .arg(QRegularExpression::escape(clip))
                                    .arg(QFileInfo(clip).size()))
                 .match(status->text())
                 .hasMatch(),
             qPrintable(status->text()));

    // Another stream: the marks were of this one.
    session.typeInto(session.controls.urlEdit, QStringLiteral("x"));
    // A single character in the URL field is enough; no other stream has to open.
    QCOMPARE(marks->text(), QStringLiteral("In: none  Out: none"));
}

// Real X input: a double-click on the video and F11 show it full screen, the controls hidden;
// Escape leaves; the keys work meanwhile; Ctrl+Q closes the window.
void tst_WindowStatus::fullScreenAndKeys()
{
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    VideoPlayer &player = session.player;
    player.activateWindow();
    // Key presses from xdotool go to the window that has the focus in X, so the player must be
    // active before any are sent.
    QVERIFY(QTest::qWaitForWindowActive(&player));
    QWidget *video = session.controls.videoWidget;
    QVERIFY(pointAt(video));
    // Button 1 is the left one. The clicks land wherever the pointer is, which is why it was moved
    // over the video first.
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1")}));
    QTRY_VERIFY_WITH_TIMEOUT(player.isFullScreen(), timeout);
    QVERIFY(!session.controls.playPauseButton->isVisible() && !session.controls.positionEdit->isVisible());
    QVERIFY(video->isVisible());

    // The keys keep working.
    LogCapture log;
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    // The play button is hidden in full screen, so the player's debug line is what shows that
    // Space reached it and paused the stream.
    QTRY_VERIFY_WITH_TIMEOUT(log.debugLines().contains(QStringLiteral("toggle: play --> pause")), timeout);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isFullScreen(), timeout);
    QTRY_VERIFY(session.controls.playPauseButton->isVisible() && session.controls.positionEdit->isVisible());

    // F11 has to work both ways, so it is pressed once to enter full screen and once to leave it.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("F11")}));
    QTRY_VERIFY_WITH_TIMEOUT(player.isFullScreen(), timeout);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("F11")}));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isFullScreen(), timeout);

    // Must stay last, since it closes the window that the steps above need.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")}));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isVisible(), timeout);
}

// Every control says what it does, and names its key where it has one.
void tst_WindowStatus::controlsTellTheirKeys()
{
    VideoPlayer player;
    const PlayerControls controls(player);
    // The window is never shown and no server is needed: the tooltips must be there once the
    // player is constructed.
    const std::pair<QWidget *, QString> keyed[] = {
        {controls.playPauseButton, "(Space)"}, {controls.backButton, "(Left)"},   {controls.forwardButton, "(Right)"},
        {controls.previousFrameButton, "(,)"}, {controls.nextFrameButton, "(.)"}, {controls.snapshotButton, "(S)"},
        {controls.videoWidget, "F11"},
    };
    for (const auto &[widget, key] : keyed)
        QVERIFY2(widget->toolTip().contains(key), qPrintable(widget->toolTip()));
    QList<QWidget *> controlsOfTheWindow;
    // Searches all descendants, so a button added to the window later is covered without a change
    // here, and fails the test if it has no tooltip.
    for (QAbstractButton *button : player.findChildren<QAbstractButton *>())
        controlsOfTheWindow.append(button);
    // QDateTimeEdit derives from this class too, so the position editor is among these.
    for (QAbstractSpinBox *box : player.findChildren<QAbstractSpinBox *>())
        controlsOfTheWindow.append(box);
    controlsOfTheWindow.append(controls.frameModeBox);
    controlsOfTheWindow.append(controls.urlEdit);
    // The timeline has to exist, because the loop below dereferences every entry.
    controlsOfTheWindow.append(player.findChild<RecordingTimeline *>());
    for (QWidget *widget : controlsOfTheWindow)
        QVERIFY2(!widget->toolTip().isEmpty(), widget->metaObject()->className());
}

// With QtWidgets included, this creates a QApplication before the tests run, which the widgets
// need. The moc file is included because the class with Q_OBJECT is declared in a source file, not
// in a header.
QTEST_MAIN(tst_WindowStatus)
#include "tst_windowstatus.moc"
