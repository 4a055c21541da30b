#include "testsupport.h"

#include <QtNetwork/QTcpServer>
#include <QtTest>

#include <csignal>

class tst_ServerCli : public QObject
{
    Q_OBJECT

private slots:
    void badOptions_data();
    void badOptions();
    void help();
    void portInUse();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
};

namespace {

ProgramRun runServer(const QStringList &arguments)
{
    return runProgram(QStringLiteral(REPLAY_SERVER_BINARY), arguments);
}

} // namespace

void tst_ServerCli::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("port not a number") << QStringList{"--port", "abc"}
                                       << "replay-server: invalid port 'abc': expected 0 to 65535\n";
    QTest::newRow("port too large") << QStringList{"--port", "65536"}
                                    << "replay-server: invalid port '65536': expected 0 to 65535\n";
    QTest::newRow("negative port") << QStringList{"--port=-1"} << "replay-server: invalid port '-1': expected 0 to 65535\n";
    QTest::newRow("zero width") << QStringList{"--width", "0"} << "replay-server: invalid width '0': expected 16 to 4096\n";
    QTest::newRow("fractional framerate") << QStringList{"--framerate", "30/1"}
                                          << "replay-server: invalid framerate '30/1': expected 1 to 120\n";
    QTest::newRow("unknown codec") << QStringList{"--video-codec", "vp8"}
                                   << "replay-server: invalid video codec 'vp8': expected h264 or jpeg\n";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "replay-server: Unknown option --bogus\n";
    QTest::newRow("missing value") << QStringList{"--port"} << "replay-server: Missing argument for --port\n";
    QTest::newRow("stray argument") << QStringList{"extra"} << "replay-server: unexpected argument 'extra'\n";
}

void tst_ServerCli::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const ProgramRun run = runServer(arguments);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.err, message);
    QCOMPARE(run.out, QString());
}

void tst_ServerCli::help()
{
    const ProgramRun run = runServer({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains(QLatin1String("--port=N")));
    QVERIFY(run.out.contains(QLatin1String("--audio")));
}

void tst_ServerCli::portInUse()
{
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost));
    const ProgramRun run = runServer({QStringLiteral("--port"), QString::number(occupier.serverPort())});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.startsWith(QStringLiteral("replay-server: cannot listen on 127.0.0.1:%1: ").arg(occupier.serverPort())),
             qPrintable(run.err));
}

void tst_ServerCli::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void tst_ServerCli::stopsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QProcess server;
    server.start(QStringLiteral(REPLAY_SERVER_BINARY), {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(server.waitForReadyRead(20000));
    QVERIFY(server.readLine().startsWith("Serving rtsp://127.0.0.1:"));
    ::kill(pid_t(server.processId()), signal);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_ServerCli)
#include "tst_servercli.moc"
