/*
 * Starts the player binary as a separate process and judges its command line by what an outsider
 * can see. Help and a rejected option are checked by exit code and output, through runPlayer.
 * Extra arguments must not stop the start, so that test leaves the player running and searches the
 * desktop for its window by title.
 */
#include "testsupport.h"

#include <QtTest>

namespace {

ProgramRun runPlayer(const QStringList &arguments)
{
    return runProgram(QStringLiteral(PLAYER_BINARY), arguments);
}

const QString windowTitle = QStringLiteral("Orvela core POC");

// One search that waits for the window itself, bounded in wall time: a search started every few
// milliseconds would cost a process each time, and a count of tries is no bound on a busy machine.
bool windowShownWithin(int milliseconds)
{
    ChildProcess search;
    QStringList arguments{QStringLiteral("search")};
    if (milliseconds > 0)
        arguments << QStringLiteral("--sync");
    // xdotool takes the name as a regular expression; the anchors keep out windows that merely
    // contain the title.
    search.start(QStringLiteral("xdotool"),
                 arguments << QStringLiteral("--name") << QLatin1Char('^') + windowTitle + '$');
    // With 0 the search does not wait for a window, but its process still gets 10 s to finish.
    if (!search.waitForFinished(qMax(milliseconds, 10000)))
        return false;
    return search.exitCode() == 0 && !search.readAllStandardOutput().trimmed().isEmpty();
}

} // namespace

class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void help_data();
    void help();
    void unknownOption();
    void positionalArgumentsAreIgnored();
};

void tst_CommandLine::help_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("--help") << "--help";
    QTest::newRow("-h") << "-h";
}

void tst_CommandLine::help()
{
    QFETCH(QString, option);
    const ProgramRun run = runPlayer({option});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith(QLatin1String("Usage: ")), qPrintable(run.out));
    // The line breaks on both sides demand that the description stands on a line of its own.
    QVERIFY(run.out.contains(QLatin1String("\nOrvela core POC\n")));
    QVERIFY(run.out.contains(QLatin1String("--help")));
}

void tst_CommandLine::unknownOption()
{
    const ProgramRun run = runPlayer({QStringLiteral("--bogus")});
    QVERIFY(run.exitCode != 0);
    QCOMPARE(run.err, QStringLiteral("Orvela core POC: Unknown option 'bogus'.\n"));
    QCOMPARE(run.out, QString());
}

void tst_CommandLine::positionalArgumentsAreIgnored()
{
    // A window left by another player would satisfy the wait below, whatever this one did.
    QVERIFY(!windowShownWithin(0));
    ChildProcess player;
    player.start(QStringLiteral(PLAYER_BINARY), {QStringLiteral("extra"), QStringLiteral("arguments")});
    QVERIFY(player.waitForStarted());
    if (!windowShownWithin(60000))
        QFAIL(player.readAllStandardError().prepend("No window within 60 s. The player said: ").constData());
    QCOMPARE(player.state(), QProcess::Running);
    player.terminate();
    // Only the exit is checked, not its code: terminate() sends SIGTERM on Unix, which may end the
    // process by signal.
    QVERIFY(player.waitForFinished(10000));
    QCOMPARE(player.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
