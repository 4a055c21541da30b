#include "testsupport.h"

#include <QtTest>

namespace {

ProgramRun runPlayer(const QStringList &arguments)
{
    return runProgram(QStringLiteral(PLAYER_BINARY), arguments);
}

bool windowNamed(const QString &title)
{
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    tree.waitForFinished();
    return tree.readAllStandardOutput().contains(QStringLiteral("\"%1\"").arg(title).toUtf8());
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
    QVERIFY(!windowNamed(QStringLiteral("Orvela core POC")));
    QProcess player;
    player.start(QStringLiteral(PLAYER_BINARY), {QStringLiteral("extra"), QStringLiteral("arguments")});
    QTRY_VERIFY_WITH_TIMEOUT(windowNamed(QStringLiteral("Orvela core POC")), 60000);
    QCOMPARE(player.state(), QProcess::Running);
    player.terminate();
    QVERIFY(player.waitForFinished(10000));
    QCOMPARE(player.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
