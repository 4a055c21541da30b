/*
 * Feeds tables of rows through three functions that fit a server's values to a nanosecond clock or
 * a log: checkRange() for ranges, logSafe() for text and clockPlus() for sums. In each pair of
 * slots the _data one fills the columns, and Qt Test then runs the other once per row. The rows
 * share no state and need no order. Many sit right at the ends of a signed 64-bit count of
 * nanoseconds, which reaches about 9223372036.85 s.
 */
#include "pipeline/rangecheck.h"
#include "pipeline/servertext.h"
#include "pipeline/streamclock.h"

#include <QtTest>

#include <cmath>
#include <limits>

// Lets a QVariant hold the verdict, which Qt Test needs to store it in a data column and fetch it
// again.
Q_DECLARE_METATYPE(RangeCheck::Verdict)

// What a server's ranges and text become before GStreamer or the log take them, and the stream
// clock's arithmetic at its ends.
class tst_RangeCheck : public QObject
{
    Q_OBJECT

private slots:
    void ranges_data();
    void ranges();
    void serverText_data();
    void serverText();
    void clockArithmetic_data();
    void clockArithmetic();
};

// An end past the clock comes back as the last whole second, 9223372036. Counted from 1900, that
// second is 2192-04-10 23:47:16 on the wall clock. A start past it gets BeyondClock rather than a
// held value.
void tst_RangeCheck::ranges_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<RangeCheck::Verdict>("verdict");
    QTest::addColumn<QString>("kept");

    QTest::newRow("recording") << "clock=20251215T090000Z-20251215T091000.5Z" << RangeCheck::Readable
                               << "clock=20251215T090000Z-20251215T091000.5Z";
    QTest::newRow("live") << "npt=now-" << RangeCheck::Readable << "npt=now-";
    // One nanosecond below the last whole second, so the end passes unchanged.
    QTest::newRow("npt seconds") << "npt=0-9223372035.999999999" << RangeCheck::Readable
                                 << "npt=0-9223372035.999999999";
    QTest::newRow("with its time") << "npt=0-60;time=19970123T143720Z" << RangeCheck::Readable
                                   << "npt=0-60;time=19970123T143720Z";
    QTest::newRow("other unit") << "smpte=10:07:00-10:07:33:05.01" << RangeCheck::Readable
                                << "smpte=10:07:00-10:07:33:05.01";
    QTest::newRow("npt end beyond") << "npt=0-1:00:9223372036854775000" << RangeCheck::HeldToClock
                                    << "npt=0-9223372036";
    QTest::newRow("npt end infinite") << "npt=10-inf" << RangeCheck::HeldToClock << "npt=10-9223372036";
    QTest::newRow("npt start beyond") << "npt=9000000000000000000:00:00-9000000000000000001:00:00"
                                      << RangeCheck::BeyondClock << "";
    QTest::newRow("npt not a number") << "npt=nan-5" << RangeCheck::NoTime << "";
    QTest::newRow("clock end beyond") << "clock=20251215T090000Z-99991231T235959Z" << RangeCheck::HeldToClock
                                      << "clock=20251215T090000Z-21920410T234716Z";
    // The clock stops at .854775807 within this second, so .9 is already past it and the fraction
    // goes.
    QTest::newRow("clock end in the last second")
        << "clock=20251215T090000Z-21920410T234716.9Z" << RangeCheck::HeldToClock
        << "clock=20251215T090000Z-21920410T234716Z";
    QTest::newRow("clock start beyond") << "clock=22000101T000000Z-22000102T000000Z" << RangeCheck::BeyondClock << "";
    // Here it is the start that moves, up to the first time the clock has.
    QTest::newRow("clock before 1900") << "clock=18991231T000000Z-20251215T090000Z" << RangeCheck::HeldToClock
                                       << "clock=19000101T000000Z-20251215T090000Z";
    QTest::newRow("month 13") << "clock=20251315T090000Z-20251316T000000Z" << RangeCheck::NoTime << "";
    QTest::newRow("hour 25") << "clock=20251215T250000Z-" << RangeCheck::NoTime << "";
    QTest::newRow("seconds written out") << "clock=20251215T0900001e30Z-" << RangeCheck::NoTime << "";
    QTest::newRow("clock without an end") << "clock=20251215T090000Z" << RangeCheck::NoTime << "";
}

void tst_RangeCheck::ranges()
{
    QFETCH(QString, given);
    QFETCH(RangeCheck::Verdict, verdict);
    QFETCH(QString, kept);
    const RangeCheck check = checkRange(given.toStdString());
    QCOMPARE(check.verdict, verdict);
    // The other verdicts in the table come with no range to compare, so their empty column is not
    // looked at.
    if (verdict == RangeCheck::Readable || verdict == RangeCheck::HeldToClock)
        QCOMPARE(QString::fromStdString(check.range), kept);
}

void tst_RangeCheck::serverText_data()
{
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << QByteArray("Digest realm=\"cam\"") << "Digest realm=\"cam\"";
    QTest::newRow("terminal escapes") << QByteArray("\x1b[2J\x1b]0;pwned\x07") << "\\x1b[2J\\x1b]0;pwned\\x07";
    QTest::newRow("line breaks") << QByteArray("a\r\nb") << "a\\x0d\\x0ab";
    // The backslash is escaped too, so text that spells out \x41 cannot be mistaken for an escaped
    // byte.
    QTest::newRow("backslash") << QByteArray("a\\x41") << "a\\x5cx41";
    QTest::newRow("not ASCII") << QByteArray("caf\xc3\xa9") << "caf\\xc3\\xa9";
    QTest::newRow("long") << QByteArray(500, 'a') << QString(120, QLatin1Char('a')) + "...";
}

void tst_RangeCheck::serverText()
{
    QFETCH(QByteArray, given);
    QFETCH(QString, logged);
    QCOMPARE(QString::fromStdString(logSafe(given.constData())), logged);
}

void tst_RangeCheck::clockArithmetic_data()
{
    constexpr gint64 last = std::numeric_limits<gint64>::max();
    constexpr gint64 first = std::numeric_limits<gint64>::min();
    QTest::addColumn<gint64>("time");
    QTest::addColumn<double>("offset");
    QTest::addColumn<gint64>("moved");
    // A double near 4e18 holds only multiples of 512, so a sum made in floating point would lose
    // the final 1.
    QTest::newRow("exact") << gint64(3974778000000000001) << 200e6 << gint64(3974778000200000001);
    QTest::newRow("to the last instant") << last - 10 << 1e3 << last;
    // The offset is 6e37, far past the 9.2e18 a gint64 holds, so the sum stops at the last
    // instant.
    QTest::newRow("a rate of 3e38") << gint64(3974778000000000000) << 3e38 * 0.2 << last;
    QTest::newRow("back below the first") << gint64(0) << -1e300 << first;
    QTest::newRow("infinite") << gint64(5) << double(INFINITY) << last;
    QTest::newRow("not a number") << gint64(5) << double(NAN) << gint64(5);
}

void tst_RangeCheck::clockArithmetic()
{
    QFETCH(gint64, time);
    QFETCH(double, offset);
    QFETCH(gint64, moved);
    QCOMPARE(clockPlus(time, offset), moved);
    // Converting a double outside the 64-bit range to an integer is undefined, so only offsets
    // well inside it are tried again as integers: here 200e6 and 1e3.
    if (std::isfinite(offset) && std::fabs(offset) < 1e18)
        QCOMPARE(clockPlus(time, gint64(offset)), moved);
}

QTEST_APPLESS_MAIN(tst_RangeCheck)
#include "tst_rangecheck.moc"
