#include "pipeline/streamclock.h"
#include "player/videoplayer.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

#include <limits>

namespace {

constexpr int playTimeout = 20000;
constexpr gint64 int64Max = std::numeric_limits<gint64>::max();
// The fixture's server records 30 s from 2025-12-15 09:00:00 UTC.
constexpr gint64 recordingEnd = G_GINT64_CONSTANT(3974778030) * GST_SECOND;

QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::UTC);
}

// A label such as "Position: 123" as its number, or -1.
gint64 labelPosition(const QLabel *label)
{
    const QString prefix = QStringLiteral("Position: ");
    if (!label->text().startsWith(prefix))
        return -1;
    // toLongLong gives 0 on failure, and 0 is a valid position (1900), so the flag has to decide:
    // "Position: 12x" yields -1, not 0.
    bool ok = false;
    const gint64 value = label->text().mid(prefix.size()).toLongLong(&ok);
    return ok ? value : -1;
}

// Gives the text that qDebug() would print for the value, so that expected log lines follow Qt's
// own format and the local time zone. The temporary QDebug writes its text out when it is
// destroyed at the end of its statement, and trimmed() drops the space it adds after each item.
QString debugForm(const QDateTime &dateTime)
{
    QString text;
    QDebug(&text) << dateTime;
    return text.trimmed();
}

// Member order matters: player refers into served, so served comes first, and destruction runs
// backwards, letting the recorder and the controls go before the player.
struct PlayingFixture
{
    ServedPlayer served;
    VideoPlayer &player = served.player;
    std::unique_ptr<PlayerControls> controls;
    std::unique_ptr<SeekRecorder> seeks;

    // Call once, and use the fixture only if it returns true. The order is fixed: the sink can be
    // looked up only in a pipeline that play has built. The last wait ensures that the label holds
    // a number, so tests can read a first position straight away.
    bool start()
    {
        if (!served.server.isRunning())
            return false;
        player.activateWindow(); // the editor takes focus only in the active window
        if (!QTest::qWaitForWindowActive(&player))
            return false;
        controls = std::make_unique<PlayerControls>(player);
        QMetaObject::invokeMethod(&player, "play");
        if (!waitUntilStarted(player, playTimeout))
            return false;
        const GstElementPtr sink = findElement(player.currentPipeline(), "glimagesink");
        seeks = std::make_unique<SeekRecorder>(sink.get(), SeekRecorder::HoldBack);
        return QTest::qWaitFor([this] { return labelPosition(controls->positionLabel) >= 0; }, playTimeout);
    }
};

} // namespace

class tst_Position : public QObject
{
    Q_OBJECT

private slots:
    void streamClockToDateTime_data();
    void streamClockToDateTime();
    void dateTimeToStreamClock_data();
    void dateTimeToStreamClock();
    void editorStopsAtLastRepresentableInstant();

    void displaysFollowThePosition();
    void editorLeftAloneWhileFocused();
    void displaysHoldWhilePaused();
    void editingFinishedSeeks_data();
    void editingFinishedSeeks();
    void closingWithFocusedEditorDoesNotSeek();
};

// The expected values are UTC, 2208988800 s after 1900 being the start of 1970. The largest value,
// 9223372036854775807 ns, is 9223372036854 whole ms; less 2208988800000 ms that leaves
// 7014383236854 ms after 1970, which is 23:47:16.854 on 10 April 2192.
void tst_Position::streamClockToDateTime_data()
{
    QTest::addColumn<gint64>("streamClock");
    QTest::addColumn<QDateTime>("dateTime");

    QTest::newRow("1970 epoch") << gint64(2208988800000000000) << utc(1970, 1, 1);
    QTest::newRow("zero is 1900") << gint64(0) << utc(1900, 1, 1);
    QTest::newRow("-1 ns truncates toward zero") << gint64(-1) << utc(1900, 1, 1);
    QTest::newRow("-1 ms") << gint64(-1000000) << utc(1899, 12, 31, 23, 59, 59, 999);
    QTest::newRow("sub-millisecond dropped") << gint64(2208988800000999999) << utc(1970, 1, 1);
    QTest::newRow("a recent instant") << gint64(3974778000123000000) << utc(2025, 12, 15, 9, 0, 0, 123);
    QTest::newRow("largest value") << int64Max << utc(2192, 4, 10, 23, 47, 16, 854);
}

void tst_Position::streamClockToDateTime()
{
    QFETCH(gint64, streamClock);
    QFETCH(QDateTime, dateTime);
    const QDateTime converted = dateTimeFromStreamClock(streamClock);
    // Compared as instants, since one side is in local time and the other in UTC; the time spec
    // has its own check below.
    QCOMPARE(converted.toMSecsSinceEpoch(), dateTime.toMSecsSinceEpoch());
    QCOMPARE(converted.timeSpec(), Qt::LocalTime);
}

void tst_Position::dateTimeToStreamClock_data()
{
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<gint64>("streamClock");

    QTest::newRow("1900 is zero") << utc(1900, 1, 1) << true << gint64(0);
    QTest::newRow("1970 epoch") << utc(1970, 1, 1) << true << gint64(2208988800000000000);
    QTest::newRow("before 1900 is negative") << utc(1899, 12, 31, 23, 59, 59) << true << gint64(-1000000000);
    QTest::newRow("a recent instant") << utc(2025, 12, 15, 9, 0, 0, 123) << true << gint64(3974778000123000000);
    // 9223372036854 ms times 1000000 still fits in 64 bits; one millisecond more would give
    // 9223372036855000000, above the maximum of 9223372036854775807, so the next row expects no
    // value.
    QTest::newRow("last instant that fits") << utc(2192, 4, 10, 23, 47, 16, 854) << true << gint64(9223372036854000000);
    QTest::newRow("one millisecond later") << utc(2192, 4, 10, 23, 47, 16, 855) << false << gint64(0);
    QTest::newRow("year 9999") << utc(9999, 12, 31) << false << gint64(0);
}

void tst_Position::dateTimeToStreamClock()
{
    QFETCH(QDateTime, dateTime);
    QFETCH(bool, fits);
    QFETCH(gint64, streamClock);
    const std::optional<gint64> converted = streamClockFromDateTime(dateTime);
    // An empty result marks an instant out of range, as 0 is itself a valid answer. The
    // streamClock column is ignored in rows that do not fit.
    QCOMPARE(converted.has_value(), fits);
    if (fits)
        QCOMPARE(*converted, streamClock);
}

void tst_Position::editorStopsAtLastRepresentableInstant()
{
    VideoPlayer player;
    QDateTimeEdit *editor = PlayerControls(player).positionEdit;
    QCOMPARE(editor->maximumDateTime().toMSecsSinceEpoch(), utc(2192, 4, 10, 23, 47, 16, 854).toMSecsSinceEpoch());
    // A date past the maximum must be pulled back to it, so that the editor cannot hold an instant
    // with no stream clock value.
    editor->setDateTime(utc(2300, 1, 1).toLocalTime());
    QCOMPARE(editor->dateTime().toMSecsSinceEpoch(), editor->maximumDateTime().toMSecsSinceEpoch());
}

void tst_Position::displaysFollowThePosition()
{
    PlayingFixture fixture;
    QVERIFY(fixture.start());
    const gint64 first = labelPosition(fixture.controls->positionLabel);
    // A later position, not just a valid one, proves that the label is being updated.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(fixture.controls->positionLabel) > first, playTimeout);

    // Label and editor come from the same query.
    const gint64 shown = labelPosition(fixture.controls->positionLabel);
    // No events are processed between reading the label and reading the editor, so no update can
    // slip in between and make them differ.
    QCOMPARE(fixture.controls->positionEdit->dateTime(), dateTimeFromStreamClock(shown));
}

void tst_Position::editorLeftAloneWhileFocused()
{
    PlayingFixture fixture;
    QVERIFY(fixture.start());
    QDateTimeEdit *editor = fixture.controls->positionEdit;
    editor->setFocus();
    QTRY_VERIFY(editor->hasFocus());
    // Read only once focus is confirmed, since an update before that may still change the editor.
    const QDateTime held = editor->dateTime();
    const gint64 labelBefore = labelPosition(fixture.controls->positionLabel);

    // The label moving on shows that updates did run while the editor kept its value.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(fixture.controls->positionLabel) > labelBefore, playTimeout);
    QCOMPARE(editor->dateTime(), held);

    fixture.controls->urlEdit->setFocus(); // leaving the editor ends editing
    QTRY_VERIFY(!editor->hasFocus());
    QTRY_VERIFY_WITH_TIMEOUT(editor->dateTime() != held, playTimeout);
}

void tst_Position::displaysHoldWhilePaused()
{
    PlayingFixture fixture;
    QVERIFY(fixture.start());
    QMetaObject::invokeMethod(&fixture.player, "pause");
    // Both displays are read before the event loop runs again, so they are the values left by the
    // pause.
    const QString label = fixture.controls->positionLabel->text();
    const QDateTime editor = fixture.controls->positionEdit->dateTime();

    // Waiting for timer ticks rather than a fixed time ensures that updates had their chance to
    // change the displays. The same is done after stop, with the count cleared so that only new
    // ticks are counted.
    QSignalSpy ticks(fixture.player.findChild<QTimer *>(), &QTimer::timeout);
    QTRY_VERIFY(ticks.count() >= 5);
    QCOMPARE(fixture.controls->positionLabel->text(), label);
    QCOMPARE(fixture.controls->positionEdit->dateTime(), editor);

    QMetaObject::invokeMethod(&fixture.player, "stop");
    ticks.clear();
    QTRY_VERIFY(ticks.count() >= 5);
    QCOMPARE(fixture.controls->positionLabel->text(), label);
}

void tst_Position::editingFinishedSeeks_data()
{
    QTest::addColumn<QDateTime>("typed");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("seekType");
    QTest::addColumn<gint64>("start");

    QTest::newRow("an instant") << utc(2025, 12, 15, 9, 0, 0, 123) << "3974778000123000000" << int(GST_SEEK_TYPE_SET)
                                << gint64(3974778000123000000);
    // A time outside the recording lands at its nearer end.
    QTest::newRow("1900 exactly: the recording's start")
        << utc(1900, 1, 1) << "0" << int(GST_SEEK_TYPE_SET) << gint64(3974778000000000000);
    QTest::newRow("before 1900: the recording's start")
        << utc(1899, 6, 1) << "-18489600000000000" << int(GST_SEEK_TYPE_SET) << gint64(3974778000000000000);
    QTest::newRow("the editor's maximum: the recording's end")
        << utc(2192, 4, 10, 23, 47, 16, 854) << "9223372036854000000" << int(GST_SEEK_TYPE_SET) << recordingEnd;
}

void tst_Position::editingFinishedSeeks()
{
    QFETCH(QDateTime, typed);
    QFETCH(QString, logged);
    QFETCH(int, seekType);
    QFETCH(gint64, start);

    PlayingFixture fixture;
    QVERIFY(fixture.start());
    QDateTimeEdit *editor = fixture.controls->positionEdit;
    editor->setFocus();
    QTRY_VERIFY(editor->hasFocus());
    editor->setDateTime(typed.toLocalTime());
    fixture.seeks->clear();

    LogCapture log;
    QTest::keyClick(editor, Qt::Key_Return);
    // Played forward from its end, the recording shows nothing: its last frame stands, paused.
    const bool atEnd = start == recordingEnd;
    QCOMPARE(log.debugLines(),
             QStringList({"w00t, position edited to " + debugForm(typed.toLocalTime()),
                          "      seeking to position  " + logged, "[send_playback_speed_seek_event] Entering function"})
                 + (atEnd ? QStringList({"PAUSE called", "    seeking to the frame before " + QString::number(start)})
                          : QStringList({"Playing forward: speed= 1", "[send_playback_speed_seek_event] Done."})));
    // The seek goes out on the pipeline's thread.
    QTRY_COMPARE_WITH_TIMEOUT(int(fixture.seeks->seeks().size()), 1, 5000);
    const std::vector<SeekRecord> seeks = fixture.seeks->seeks();
    QCOMPARE(seeks[0].rate, 1.0);
    QCOMPARE(int(seeks[0].startType), seekType);
    if (atEnd) {
        QVERIFY(seeks[0].start < start && seeks[0].start > start - GST_SECOND);
        return;
    }
    QCOMPARE(int(seeks[0].flags), 19);
    QCOMPARE(seeks[0].start, start);
    QCOMPARE(int(seeks[0].stopType), int(GST_SEEK_TYPE_NONE));
}

void tst_Position::closingWithFocusedEditorDoesNotSeek()
{
    // Held by pointer so that the player can be destroyed inside the test, while the log capture
    // is still listening. A focused editor can finish editing as it loses focus during teardown,
    // and that must not reach the seek, whose first log line is the one filtered for.
    auto fixture = std::make_unique<PlayingFixture>();
    QVERIFY(fixture->start());
    QDateTimeEdit *editor = fixture->controls->positionEdit;
    editor->setFocus();
    QTRY_VERIFY(editor->hasFocus());

    LogCapture log;
    fixture.reset();
    QVERIFY(log.debugLines().filter(QStringLiteral("w00t")).isEmpty());
}

QTEST_MAIN(tst_Position)
#include "tst_position.moc"
