#include "pipeline/streamclock.h"
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int playTimeout = 20000;
constexpr int settleTimeout = 30000;
const QString secret = QStringLiteral("S3cr3t-pw");
const QString servedPath = QStringLiteral("/replay/RI1_CAM-1-VIDEO-1");

// Copies everything written to file descriptors 1 and 2 while it lives, passing it on as well:
// GLib's and GStreamer's own warnings bypass the print handlers that LogCapture replaces.
class OutputTee
{
public:
    OutputTee()
    {
        fflush(stdout);
        fflush(stderr);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
        savedOut = dup(STDOUT_FILENO);
        savedErr = dup(STDERR_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        reader = std::thread([this, readEnd = ends[0]] {
            char chunk[4096];
            ssize_t got;
            while ((got = read(readEnd, chunk, sizeof chunk)) > 0) {
                QMutexLocker lock(&mutex);
                captured.append(chunk, int(got));
                if (write(savedErr, chunk, size_t(got)) < 0) { // best effort: the copy is what counts
                }
            }
            close(readEnd);
        });
    }

    ~OutputTee() { finish(); }

    // Ends the copy; everything written so far has then been read.
    QStringList finish()
    {
        if (reader.joinable()) {
            fflush(stdout);
            fflush(stderr);
            dup2(savedOut, STDOUT_FILENO); // the last write ends go, so the reader sees the end
            dup2(savedErr, STDERR_FILENO);
            reader.join();
            close(savedOut);
            close(savedErr);
        }
        QMutexLocker lock(&mutex);
        return QString::fromUtf8(captured).split(QLatin1Char('\n'));
    }

private:
    int savedOut = -1;
    int savedErr = -1;
    std::thread reader;
    QMutex mutex;
    QByteArray captured;
};

QString debugForm(const QString &text)
{
    QString form;
    QDebug(&form) << text;
    return form.trimmed();
}

QString debugForm(const QDateTime &dateTime)
{
    QString form;
    QDebug(&form) << dateTime;
    return form.trimmed();
}

QString debugForm(double value)
{
    QString form;
    QDebug(&form) << value;
    return form.trimmed();
}

// Key events the way a keyboard delivers text: one per character, a surrogate pair in one event.
// (QTest::keyClicks passes each character through Latin-1.)
void typeText(QWidget *widget, const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, length), Qt::NoModifier);
        i += length - 1;
    }
}

int keyEvents(const QString &text)
{
    int events = 0;
    for (int i = 0; i < text.size(); ++i, ++events)
        if (text.at(i).isHighSurrogate())
            ++i;
    return events;
}

// Lines from the player's log and its raw output that show any of the secret longer than two characters.
QStringList linesShowingSecret(const QStringList &lines)
{
    QStringList leaks;
    for (const QString &line : lines)
        for (int start = 0; start + 3 <= secret.size(); ++start)
            if (line.contains(secret.mid(start, 3))) {
                leaks.append(line.left(200));
                break;
            }
    return leaks;
}

// The fixture's server records 30 s from 2025-12-15 09:00:00 UTC.
constexpr gint64 recordingEnd = G_GINT64_CONSTANT(3974778030) * GST_SECOND;

bool pipelineIsIn(GstElement *pipeline, GstState wanted)
{
    GstState state = GST_STATE_VOID_PENDING;
    return gst_element_get_state(pipeline, &state, nullptr, 0) == GST_STATE_CHANGE_SUCCESS && state == wanted;
}

bool errorLogged(const LogCapture &log)
{
    return !log.errorLines().filter(QRegularExpression(QStringLiteral("^Error from "))).isEmpty();
}

// A date and time typed section by section, as a user tabbing into the editor would.
void typeDateTime(QDateTimeEdit *editor, const QString &digits)
{
    editor->setFocus(Qt::TabFocusReason); // selects the first section, like tabbing in
    QTest::keyClicks(editor, digits);
}

QStringList composerLines(double rate)
{
    return {QStringLiteral("[send_playback_speed_seek_event] Entering function"),
            (rate > 0 ? QStringLiteral("Playing forward: speed= ") : QStringLiteral("Playing backwards: speed= "))
                + debugForm(rate),
            QStringLiteral("[send_playback_speed_seek_event] Done.")};
}

const QStringList stopLines{QStringLiteral("[STOP function] called"),
                            QStringLiteral("[STOP function] detected a running pipeline"),
                            QStringLiteral("[STOP function] stopped and dropped pipeline")};

// A stream that plays, with the editor reachable by keyboard.
struct StreamFixture
{
    ServedPlayer served;
    VideoPlayer &player = served.player;
    std::unique_ptr<PlayerControls> controls;
    std::unique_ptr<SeekRecorder> seeks;

    bool start()
    {
        if (!served.server.isRunning())
            return false;
        player.activateWindow(); // the editor takes focus only in the active window
        if (!QTest::qWaitForWindowActive(&player))
            return false;
        controls = std::make_unique<PlayerControls>(player);
        QTest::mouseClick(controls->playPauseButton, Qt::LeftButton);
        if (!waitUntilStarted(player, playTimeout))
            return false;
        // Passed on: the server sees what the user typed.
        seeks = std::make_unique<SeekRecorder>(findElement(player.currentPipeline(), "glimagesink").get());
        // A seek sent while the first one still changes the pipeline's state can deadlock GStreamer 1.22.
        return QTest::qWaitFor(
                   [this] { return controls->positionLabel->text().startsWith(QLatin1String("Position: ")); },
                   playTimeout)
            && QTest::qWaitFor(
                   [this] {
                       return gst_element_get_state(player.currentPipeline(), nullptr, nullptr, 0)
                           == GST_STATE_CHANGE_SUCCESS;
                   },
                   playTimeout);
    }

    // After the seeks the stream either plays again (or holds, paused, where it should) or has
    // reported an error; either way it is calm.
    bool settle(const LogCapture &log, GstState calm = GST_STATE_PLAYING)
    {
        return QTest::qWaitFor([&] { return pipelineIsIn(player.currentPipeline(), calm) || errorLogged(log); },
                               settleTimeout);
    }
};

} // namespace

class tst_BadInput : public QObject
{
    Q_OBJECT

private slots:
    void urls_data();
    void urls();
    void dateTimes_data();
    void dateTimes();
    void speeds_data();
    void speeds();
};

// Typed: typed into the emptied field. InsertedAfterScheme: the URL without its user information is
// pasted, then the user information is typed in after "rtsp://".
enum Entry { Typed, Pasted, Cleared, InsertedAfterScheme };
enum Outcome { Plays, Fails };
Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Outcome)

void tst_BadInput::urls_data()
{
    QTest::addColumn<QString>("text"); // %PORT% is the server's port
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QString>("stored"); // the URL as the player logs it
    QTest::addColumn<Outcome>("outcome");

    const QString longUrl = QStringLiteral("rtsp://127.0.0.1:%PORT%/") + QString(64 * 1024, QLatin1Char('a'));
    const QString served = QStringLiteral("rtsp://127.0.0.1:%PORT%") + servedPath;
    const QString withUser = QStringLiteral("rtsp://viewer:%1@127.0.0.1:%PORT%").arg(secret);
    const QString maskedUser = QStringLiteral("rtsp://viewer:***@127.0.0.1:%PORT%");

    QTest::newRow("empty") << QString() << Cleared << QString() << Fails;
    QTest::newRow("blanks") << "   " << Typed << "   " << Fails;
    QTest::newRow("not a url") << "not a url" << Typed << "not a url" << Fails;
    QTest::newRow("http on a closed port") << "http://127.0.0.1:1/x" << Typed << "http://127.0.0.1:1/x" << Fails;
    QTest::newRow("rtsp on a closed port") << "rtsp://127.0.0.1:1/x" << Typed << "rtsp://127.0.0.1:1/x" << Fails;
    // The field keeps at most 32767 characters (QLineEdit's default maximum length).
    QTest::newRow("64 KiB, pasted") << longUrl << Pasted << longUrl << Fails;
    QTest::newRow("non-ASCII path") << QStringLiteral("rtsp://127.0.0.1:%PORT%/replay/カメラ-ü-\U0001F600") << Typed
                                    << QStringLiteral("rtsp://127.0.0.1:%PORT%/replay/カメラ-ü-\U0001F600") << Fails;
    QTest::newRow("user and password, served") << withUser + servedPath << Typed << maskedUser + servedPath << Plays;
    QTest::newRow("user and password, pasted") << withUser + servedPath << Pasted << maskedUser + servedPath << Plays;
    QTest::newRow("user and password, unknown path")
        << withUser + QStringLiteral("/nothing/here") << Typed << maskedUser + QStringLiteral("/nothing/here") << Fails;
    QTest::newRow("user and password, typed into a served URL")
        << withUser + servedPath << InsertedAfterScheme << maskedUser + servedPath << Plays;
    QTest::newRow("user and password, not rtsp") << QStringLiteral("http://viewer:%1@127.0.0.1:1/x").arg(secret)
                                                 << Typed << QStringLiteral("http://viewer:***@127.0.0.1:1/x") << Fails;
    QTest::newRow("user and password, closed port")
        << QStringLiteral("rtsp://viewer:%1@127.0.0.1:1/x").arg(secret) << Typed
        << QStringLiteral("rtsp://viewer:***@127.0.0.1:1/x") << Fails;
    QTest::newRow("served, as a check") << served << Typed << served << Plays;
}

void tst_BadInput::urls()
{
    QFETCH(QString, text);
    QFETCH(Entry, entry);
    QFETCH(QString, stored);
    QFETCH(Outcome, outcome);

    ServerProcess server;
    QVERIFY(server.isRunning());
    const QString port = QString::number(server.port());
    text.replace(QLatin1String("%PORT%"), port);
    stored.replace(QLatin1String("%PORT%"), port);
    const int maxLength = QLineEdit().maxLength();
    if (stored.size() > maxLength)
        stored.truncate(maxLength);

    VideoPlayer player;
    player.show();
    player.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&player));
    const PlayerControls controls(player);
    QLineEdit *field = controls.urlEdit;

    // GStreamer's own warnings are shown too, so that they are searched for the secret.
    gst_init(nullptr, nullptr);
    const GstDebugLevel threshold = gst_debug_get_default_threshold();
    if (threshold < GST_LEVEL_WARNING)
        gst_debug_set_default_threshold(GST_LEVEL_WARNING);

    OutputTee output;
    QStringList debugLines;
    QStringList printedLines;
    QStringList errorLines;
    {
        LogCapture log;
        QTest::mouseClick(field, Qt::LeftButton);
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        int edits = 1;
        if (entry == Cleared) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else if (entry == Pasted) {
            QGuiApplication::clipboard()->setText(text);
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        } else if (entry == InsertedAfterScheme) {
            const int hostStart = text.indexOf(QLatin1Char('@')) + 1;
            const int userStart = text.indexOf(QLatin1String("://")) + 3;
            QGuiApplication::clipboard()->setText(text.left(userStart) + text.mid(hostStart));
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Home);
            for (int i = 0; i < userStart; ++i)
                QTest::keyClick(field, Qt::Key_Right);
            const QString userInfo = text.mid(userStart, hostStart - userStart);
            typeText(field, userInfo);
            edits += keyEvents(userInfo);
        } else {
            typeText(field, text);
            edits = keyEvents(text);
        }
        QCOMPARE(field->text(), text.left(maxLength));

        QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
        QVERIFY(player.currentPipeline());
        QVERIFY(player.isPlaying());
        // The first seek goes once the stream plays, which a failing one never does.
        const auto firstSeekDone
            = [&] { return log.debugLines().contains(QStringLiteral("[send_playback_speed_seek_event] Done.")); };
        QVERIFY(QTest::qWaitFor([&] { return firstSeekDone() || errorLogged(log); }, settleTimeout));
        QCOMPARE(errorLogged(log), outcome == Fails);
        // A failure leaves the window stopped, and Stop with nothing to do.
        if (outcome == Fails)
            QVERIFY(!controls.stopButton->isEnabled());
        else
            QTest::mouseClick(controls.stopButton, Qt::LeftButton);
        QVERIFY(!player.currentPipeline());

        debugLines = log.debugLines();
        printedLines = log.printedLines();
        errorLines = log.errorLines();
        const QStringList urlLines = debugLines.filter(QRegularExpression(QStringLiteral("^setRtspUrl: ")));
        QCOMPARE(urlLines.size(), edits);
        QCOMPARE(urlLines.last(), QStringLiteral("setRtspUrl:  ") + debugForm(stored));
        QCOMPARE(debugLines.mid(edits),
                 QStringList({QStringLiteral("toggle: pause --> play"),
                              QStringLiteral("[setGstRtspVideo] rtspUrl =  ") + debugForm(stored)})
                     + (outcome == Fails ? QStringList() : composerLines(1.0) + stopLines));
    }
    const QStringList raw = output.finish();
    gst_debug_set_default_threshold(threshold);

    const QStringList leaks = linesShowingSecret(debugLines + printedLines + errorLines + raw);
    QEXPECT_FAIL("user and password, not rtsp", "rtspsrc's own error log quotes a location it cannot parse whole",
                 Continue);
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    // Nothing went wrong beyond the stream's own error.
    const QStringList glibTrouble = raw.filter(QRegularExpression(QStringLiteral("-(CRITICAL|WARNING) \\*\\*")));
    QVERIFY2(glibTrouble.isEmpty(), qPrintable(glibTrouble.join(QLatin1Char('\n'))));
}

void tst_BadInput::dateTimes_data()
{
    QTest::addColumn<QDateTime>("typed"); // in UTC; typed as local time
    // What the editor then holds, in UTC; if invalid, the typed day and month in the year and at the
    // time of day it showed before, and then a seek there.
    QTest::addColumn<QDateTime>("shown");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("seekType");
    QTest::addColumn<gint64>("start");

    const auto utc = [](int year, int month, int day, int hour, int minute, int second, int msec) {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::UTC);
    };
    const QDateTime maximum = utc(2192, 4, 10, 23, 47, 16, 854);
    const QDateTime minimum = utc(1752, 9, 14, 0, 0, 0, 0);
    // The fixture's server records 30 s from 2025-12-15 09:00:00 UTC.
    const gint64 recordingStart = G_GINT64_CONSTANT(3974778000) * GST_SECOND;

    // A time outside the recording lands at its nearer end.
    QTest::newRow("a millisecond before 1900: the recording's start")
        << utc(1899, 12, 31, 23, 59, 59, 999) << utc(1899, 12, 31, 23, 59, 59, 999) << "-1000000"
        << int(GST_SEEK_TYPE_SET) << recordingStart;
    QTest::newRow("the editor's minimum: the recording's start")
        << minimum << minimum << "-4648233600000000000" << int(GST_SEEK_TYPE_SET) << recordingStart;
    QTest::newRow("1900 exactly: the recording's start") << utc(1900, 1, 1, 0, 0, 0, 0) << utc(1900, 1, 1, 0, 0, 0, 0)
                                                         << "0" << int(GST_SEEK_TYPE_SET) << recordingStart;
    QTest::newRow("the editor's maximum: the recording's end")
        << maximum << maximum << "9223372036854000000" << int(GST_SEEK_TYPE_SET) << recordingEnd;
    QTest::newRow("year 9999: refused by the editor")
        << utc(9999, 12, 31, 23, 59, 59, 999) << QDateTime() << QString() << int(GST_SEEK_TYPE_SET) << gint64(0);
    QTest::newRow("year 1000: refused by the editor")
        << utc(1000, 1, 1, 0, 0, 0, 0) << QDateTime() << QString() << int(GST_SEEK_TYPE_SET) << gint64(0);
}

void tst_BadInput::dateTimes()
{
    QFETCH(QDateTime, typed);
    QFETCH(QDateTime, shown);
    QFETCH(QString, logged);
    QFETCH(int, seekType);
    QFETCH(gint64, start);

    StreamFixture fixture;
    QVERIFY(fixture.start());
    QDateTimeEdit *editor = fixture.controls->positionEdit;

    OutputTee output;
    LogCapture log;
    const QDateTime before = editor->dateTime();
    if (!shown.isValid()) {
        const QDate typedDate = typed.toLocalTime().date();
        shown = QDateTime(QDate(before.date().year(), typedDate.month(), typedDate.day()), before.time()).toUTC();
        start = (shown.toMSecsSinceEpoch() + 2208988800000) * 1000000;
        logged = QString::number(start);
        // Another day of the year: outside the recording, which lands at its nearer end.
        start
            = std::clamp(start, G_GINT64_CONSTANT(3974778000) * GST_SECOND, G_GINT64_CONSTANT(3974778030) * GST_SECOND);
    }
    typeDateTime(editor, typed.toLocalTime().toString(QStringLiteral("ddMMyyyyHHmmsszzz")));
    QCOMPARE(editor->dateTime().toMSecsSinceEpoch(), shown.toMSecsSinceEpoch());
    fixture.seeks->clear();
    QTest::keyClick(editor, Qt::Key_Return);
    // Played forward from its end, the recording shows nothing: its last frame stands, paused.
    const bool atEnd = start == recordingEnd;
    const QStringList seekLines
        = QStringList({QStringLiteral("w00t, position edited to ") + debugForm(shown.toLocalTime()),
                       QStringLiteral("      seeking to position  ") + logged})
        + (atEnd ? QStringList({QStringLiteral("[send_playback_speed_seek_event] Entering function"),
                                QStringLiteral("PAUSE called"),
                                QStringLiteral("    seeking to the frame before ") + QString::number(recordingEnd)})
                 : composerLines(1.0));
    QCOMPARE(log.debugLines(), seekLines);
    // Seeks go out on the pipeline's thread.
    QTRY_COMPARE_WITH_TIMEOUT(int(fixture.seeks->seeks().size()), 1, 5000);
    const std::vector<SeekRecord> seeks = fixture.seeks->seeks();
    QCOMPARE(seeks[0].rate, 1.0);
    QCOMPARE(int(seeks[0].startType), seekType);
    if (atEnd) {
        QVERIFY(seeks[0].start < recordingEnd && seeks[0].start > recordingEnd - GST_SECOND);
    } else {
        QCOMPARE(int(seeks[0].flags), 19);
        QCOMPARE(seeks[0].start, start);
        QCOMPARE(int(seeks[0].stopType), int(GST_SEEK_TYPE_NONE));
    }

    QVERIFY(fixture.settle(log, atEnd ? GST_STATE_PAUSED : GST_STATE_PLAYING));
    log.clear();
    // The click takes the focus from the editor, with nothing edited since: no seek.
    QTest::mouseClick(fixture.controls->stopButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), stopLines);
    const QStringList raw = output.finish();
    const QStringList glibTrouble = raw.filter(QRegularExpression(QStringLiteral("-(CRITICAL|WARNING) \\*\\*")));
    QVERIFY2(glibTrouble.isEmpty(), qPrintable(glibTrouble.join(QLatin1Char('\n'))));
}

void tst_BadInput::speeds_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<double>>("speeds"); // each value the box passes on, Return included
    QTest::addColumn<QString>("shown");

    QTest::newRow("0") << "0" << QList<double>{0.0, 0.0} << "0.00";
    QTest::newRow("32") << "32" << QList<double>{3.0, 32.0, 32.0} << "32.00";
    QTest::newRow("31.99") << "31.99" << QList<double>{3.0, 31.0, 31.9, 31.99, 31.99} << "31.99";
    QTest::newRow("0.05") << "0.05" << QList<double>{0.0, 0.05, 0.05} << "0.05";
    QTest::newRow("abc: refused") << "abc" << QList<double>{1.0} << "1.00";
    QTest::newRow("-3: the minus stays alone, then reverts") << "-3" << QList<double>{1.0} << "1.00";
    QTest::newRow("999: only the first digit fits") << "999" << QList<double>{9.0, 9.0} << "9.00";
    QTest::newRow("32.5: the last digit does not fit") << "32.5" << QList<double>{3.0, 32.0, 32.0} << "32.00";
}

void tst_BadInput::speeds()
{
    QFETCH(QString, typed);
    QFETCH(QList<double>, speeds);
    QFETCH(QString, shown);

    StreamFixture fixture;
    QVERIFY(fixture.start());
    QDoubleSpinBox *box = fixture.controls->speedBox;

    OutputTee output;
    LogCapture log;
    fixture.seeks->clear();
    QTest::mouseClick(box, Qt::LeftButton);
    QTRY_VERIFY(box->hasFocus());
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, typed);
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(box->text(), shown);

    QStringList expected;
    std::vector<double> rates;
    double inForce = 1.0;
    for (double speed : speeds) {
        expected += QStringLiteral("[setPlaybackSpeed] speed =  ") + debugForm(speed);
        expected += composerLines(speed);
        // No seek has a rate of 0, and the speed the stream already plays at needs none.
        if (speed != 0.0 && speed != inForce)
            rates.push_back(inForce = speed);
    }
    QCOMPARE(log.debugLines(), expected);
    // A seek still waiting for the pipeline's thread gives way to the next one: the seeks that
    // go are some of those asked for, in order, and always the last.
    if (!rates.empty())
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.seeks->seeks().empty() && fixture.seeks->seeks().back().rate == rates.back(),
                                 5000);
    const std::vector<SeekRecord> seeks = fixture.seeks->seeks();
    QVERIFY(seeks.size() <= rates.size());
    auto asked = rates.begin();
    for (const SeekRecord &seek : seeks) {
        asked = std::find(asked, rates.end(), seek.rate);
        QVERIFY2(asked != rates.end(), qPrintable(QString::number(seek.rate)));
        ++asked;
        QCOMPARE(int(seek.flags), 19);
    }

    // At speed 0 the picture holds, as paused.
    QVERIFY(fixture.settle(log, box->value() == 0 ? GST_STATE_PAUSED : GST_STATE_PLAYING));
    log.clear();
    QTest::mouseClick(fixture.controls->stopButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), stopLines);
    const QStringList raw = output.finish();
    const QStringList glibTrouble = raw.filter(QRegularExpression(QStringLiteral("-(CRITICAL|WARNING) \\*\\*")));
    QVERIFY2(glibTrouble.isEmpty(), qPrintable(glibTrouble.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_BadInput)
#include "tst_badinput.moc"
