/*
 * Runs the replay server binary as a child process and checks what can be seen from outside: exit
 * codes, exact output, answers to RTSP requests, files left behind and open descriptors. Runs
 * expected to fail at once go through runServer; the longer ones pair startServer with servedUrl,
 * which yields the address to talk to, and end in stopServer, which collects the exit code and the
 * output not yet read. The RTSP helpers block on plain sockets, while waits on the server poll
 * with a time limit. Much of the checking compares whole messages, so a changed word in the
 * server's output breaks a test here.
 */
#include "testsupport.h"

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds, and
// QFETCH reads the row's columns by name and type. A column renamed or retyped in one of the two
// must be changed in the other.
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
    void startsServing_data();
    void startsServing();
    void passwordSources_data();
    void passwordSources();
    void passwordFromPipe_data();
    void passwordFromPipe();
    void passwordNeverShown();
    void archivePastClockEnd();
    void noRecordingLeftBehind_data();
    void noRecordingLeftBehind();
    void sessionsWithinDescriptorLimit();
};

namespace {

// Fits runs in which the server is expected to end by itself, as nothing here sends it a signal.
// The path is a macro holding a string literal, set by the build.
ProgramRun runServer(const QStringList &arguments)
{
    return runProgram(QStringLiteral(REPLAY_SERVER_BINARY), arguments);
}

constexpr const char *passwordVariable = "REPLAY_SERVER_PASSWORD";

// The server with a short recording and the given password in its environment, if any.
void startServer(QProcess &server, const QStringList &arguments, const QByteArray &environmentPassword = {})
{
    // The variable is taken out of the inherited environment first, so that one set on the machine
    // running the tests cannot supply a password to a row that means to have none.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(passwordVariable));
    // Null and empty differ here: a default QByteArray leaves the variable unset, while
    // QByteArray("") sets it to nothing, which is what the "empty environment" row needs.
    if (!environmentPassword.isNull())
        environment.insert(QString::fromLatin1(passwordVariable), QString::fromLatin1(environmentPassword));
    server.setProcessEnvironment(environment);
    // Port 0 lets the system pick a free port, so tests do not collide; the real one is read from
    // the URL the server prints. The caller's arguments come last, and some of them give
    // --duration a second time.
    server.start(
        QStringLiteral(REPLAY_SERVER_BINARY),
        QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--duration"), QStringLiteral("1")}
            + arguments);
}

// Waits for the server to serve, or to give up by itself; the URL it serves, if any.
QString servedUrl(QProcess &server)
{
    // Checking for a process that has ended spares the full 20 s when the server gives up on its
    // options.
    if (!QTest::qWaitFor([&] { return server.state() == QProcess::NotRunning || server.canReadLine(); }, 20000))
        return QString();
    // peek leaves the line in the buffer, so stopServer still returns it and the secrecy checks
    // see it. The anchors make the line stand alone: other text before or after it gives no match.
    const QRegularExpressionMatch serving
        = QRegularExpression(QStringLiteral("^Serving (rtsp://127\\.0\\.0\\.1:\\d+/replay/RI1_CAM-1-VIDEO-1)\n$"))
              .match(QString::fromUtf8(server.peek(1024)));
    // Without a match this is an empty string, which callers take as "not serving".
    return serving.captured(1);
}

// Stops the server if it still runs: how it ended and all it wrote.
ProgramRun stopServer(QProcess &server)
{
    // processId() is 0 once the process has ended, and kill with 0 would signal the test's own
    // process group, so an ended server must not get this far.
    if (server.state() != QProcess::NotRunning) {
        ::kill(pid_t(server.processId()), SIGTERM);
        // A server that ignores the signal for 10 s yields -1, which matches none of the exit
        // codes the tests expect, so the caller's comparison fails instead of hanging.
        if (!server.waitForFinished(10000))
            return {-1, QString(), QString()};
    }
    // Holds only what nobody has read before: text a test took with a read call is missing here,
    // text it looked at with peek is not.
    return {server.exitCode(), QString::fromUtf8(server.readAllStandardOutput()),
            QString::fromUtf8(server.readAllStandardError())};
}

// The status line of a DESCRIBE of the stream with Basic credentials of the user "viewer".
QString describeStatus(const QString &url, const QByteArray &password)
{
    // Each call has its own connection, closed when the socket goes out of scope, so one attempt
    // to log in cannot affect the next.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(QUrl(url).port()));
    if (!socket.waitForConnected(20000))
        return QString();
    // The credentials go along with the first request instead of waiting for a 401 challenge. They
    // are the base64 form of "viewer:" and the password, the same form passwordNeverShown looks
    // for in the output.
    socket.write("DESCRIBE " + url.toLatin1() + " RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic "
                 + QByteArray("viewer:" + password).toBase64() + "\r\n\r\n");
    QByteArray answer;
    // An answer may come in pieces, so reading goes on until the first line is complete.
    // waitForReadyRead turns false on a timeout or a closed connection, which ends the loop.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(20000))
        answer += socket.readAll();
    return QString::fromLatin1(answer.left(answer.indexOf("\r\n")));
}

// One RTSP request on an open connection, and the headers of its answer; empty when the server
// closed the connection instead.
QByteArray answerTo(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(20000))
        answer += socket.readAll();
    const int end = answer.indexOf("\r\n\r\n");
    const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"))
                                               .match(QString::fromLatin1(answer.left(end)));
    while (length.hasMatch() && answer.size() < end + 4 + length.captured(1).toInt() && socket.waitForReadyRead(20000))
        answer += socket.readAll();
    // A connection closed or silent before the blank line gives an empty result rather than a
    // partial one, so callers need no separate check for it.
    return end < 0 ? QByteArray() : answer.left(end);
}

QByteArray statusLine(const QByteArray &answer)
{
    // An empty answer gives an empty line. That equals no expected status, so a closed connection
    // counts as a refusal in the callers' comparisons.
    return answer.left(answer.indexOf("\r\n"));
}

// A session over TCP, interleaved: the status of the first answer that is not 200 OK, or of the PLAY.
QByteArray play(QTcpSocket &socket, const QString &url)
{
    // The caller owns the socket and decides how long the session lasts:
    // sessionsWithinDescriptorLimit keeps sockets open to fill the server and destroys them to
    // give places back.
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(QUrl(url).port()));
    if (!socket.waitForConnected(20000))
        return QByteArray();
    const QByteArray path = url.toLatin1();
    const QByteArray described = answerTo(socket, "DESCRIBE " + path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    if (statusLine(described) != "RTSP/1.0 200 OK")
        return statusLine(described);
    // Interleaving sends RTP and RTCP as channels 0 and 1 over this same TCP connection, so the
    // test needs no UDP ports for the media.
    const QByteArray setUp = answerTo(socket,
                                      "SETUP " + path
                                          + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    // The header may carry parameters after the id, so the match stops at a semicolon or line end:
    // "Session: abc;timeout=60" gives "abc". PLAY must repeat the bare id.
    const QRegularExpressionMatch session
        = QRegularExpression(QStringLiteral("\r\nSession: ([^;\r]+)")).match(QString::fromLatin1(setUp));
    // Without an id there is nothing to play, so the status of the SETUP is the result.
    if (!session.hasMatch())
        return statusLine(setUp);
    return statusLine(answerTo(
        socket, "PLAY " + path + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session.captured(1).toLatin1() + "\r\n\r\n"));
}

// The names the process's open descriptors lead to.
QStringList openFiles(qint64 processId)
{
    // Linux lists a process's descriptors here as symbolic links, one for each open descriptor.
    const QString folder = QStringLiteral("/proc/%1/fd").arg(processId);
    QStringList files;
    // Links of sockets and pipes lead to names such as "socket:[123]" that do not exist as files,
    // and QDir lists such broken links only with QDir::System. Without it the counts in
    // sessionsWithinDescriptorLimit would miss the connections.
    for (const QString &descriptor : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        files << QFile::symLinkTarget(folder + QLatin1Char('/') + descriptor);
    return files;
}

// Finds a file even when it has no directory entry, since the link still shows the folder it was
// made in. The folder must be a resolved path, as /proc reports. The added slash keeps "/tmp/ab"
// from matching "/tmp/abc/file".
bool holdsFileIn(qint64 processId, const QString &folder)
{
    const QStringList files = openFiles(processId);
    return std::any_of(files.begin(), files.end(),
                       [&](const QString &file) { return file.startsWith(folder + QLatin1Char('/')); });
}

// A server whose descriptors are limited to the given number.
class LimitedProcess : public ChildProcess
{
public:
    explicit LimitedProcess(rlim_t descriptors)
        : descriptors(descriptors)
    {
    }

protected:
    // Runs in the child between fork and exec, so the limit binds the server and not the test,
    // which needs descriptors of its own for its end of the connections.
    void setupChildProcess() override
    {
        ChildProcess::setupChildProcess();
        // Soft and hard limit are set alike, so that a server without privileges cannot raise its
        // soft limit again and escape the test.
        const rlimit limit{descriptors, descriptors};
        setrlimit(RLIMIT_NOFILE, &limit);
    }

private:
    rlim_t descriptors;
};

} // namespace

// Each row pairs arguments with the whole text expected on stderr, line end included. The rows
// give values just outside a range where they can, such as 65536 for a port that may go up to
// 65535.
void tst_ServerCli::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("port not a number") << QStringList{"--port", "abc"}
                                       << "replay-server: invalid port 'abc': expected 0 to 65535\n";
    QTest::newRow("port too large") << QStringList{"--port", "65536"}
                                    << "replay-server: invalid port '65536': expected 0 to 65535\n";
    QTest::newRow("negative port") << QStringList{"--port=-1"}
                                   << "replay-server: invalid port '-1': expected 0 to 65535\n";
    QTest::newRow("zero width") << QStringList{"--width", "0"}
                                << "replay-server: invalid width '0': expected 16 to 4096\n";
    QTest::newRow("fractional framerate")
        << QStringList{"--framerate", "30/1"} << "replay-server: invalid framerate '30/1': expected 1 to 120\n";
    QTest::newRow("unknown codec") << QStringList{"--video-codec", "vp8"}
                                   << "replay-server: invalid video codec 'vp8': expected h264, h265 or jpeg\n";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "replay-server: Unknown option --bogus\n";
    QTest::newRow("missing value") << QStringList{"--port"} << "replay-server: Missing argument for --port\n";
    QTest::newRow("stray argument") << QStringList{"extra"} << "replay-server: unexpected argument 'extra'\n";

    // Shared by the rows whose RECORDED,MISSING pair itself is malformed or out of range. A bad
    // camera number before the colon has a message of its own, as in the row after these.
    const QString gapsExpected = QStringLiteral("expected RECORDED,MISSING in seconds, each 1 to 86400\n");
    QTest::newRow("gaps without a hole length")
        << QStringList{"--gaps", "20"} << "replay-server: invalid gaps '20': " + gapsExpected;
    QTest::newRow("gaps with nothing recorded")
        << QStringList{"--gaps", "0,10"} << "replay-server: invalid gaps '0,10': " + gapsExpected;
    QTest::newRow("gaps with an empty hole")
        << QStringList{"--gaps", "20,0"} << "replay-server: invalid gaps '20,0': " + gapsExpected;
    QTest::newRow("gaps not a number") << QStringList{"--gaps", "20,x"}
                                       << "replay-server: invalid gaps '20,x': " + gapsExpected;
    QTest::newRow("gaps of three") << QStringList{"--gaps", "20,10,5"}
                                   << "replay-server: invalid gaps '20,10,5': " + gapsExpected;
    QTest::newRow("gaps of a camera without a hole length")
        << QStringList{"--gaps", "2:20"} << "replay-server: invalid gaps '2:20': " + gapsExpected;
    QTest::newRow("gaps of camera 10") << QStringList{
        "--gaps", "10:20,10"} << "replay-server: invalid gaps '10:20,10': expected a camera from 1 to 9 before ':'\n";
    QTest::newRow("start of camera 0") << QStringList{"--start", "0:2025-12-15T09:00:00Z"}
                                       << "replay-server: invalid start time '0:2025-12-15T09:00:00Z': expected a "
                                          "camera from 1 to 9 before ':'\n";
    QTest::newRow("start of a camera not served") << QStringList{"--cameras", "2", "--start", "3:2025-12-15T09:00:00Z"}
                                                  << "replay-server: --start names camera 3, but 2 are served\n";
    QTest::newRow("gaps of a camera not served") << QStringList{"--cameras", "2", "--gaps", "3:20,10"}
                                                 << "replay-server: --gaps names camera 3, but 2 are served\n";
    QTest::newRow("no camera") << QStringList{"--cameras", "0"}
                               << "replay-server: invalid number of cameras '0': expected 1 to 9\n";
    QTest::newRow("ten cameras") << QStringList{"--cameras", "10"}
                                 << "replay-server: invalid number of cameras '10': expected 1 to 9\n";
    // The server's own binary serves as a path that exists, so that the complaint is about the
    // number of archives. Without --cameras there is one camera, hence "for 1 camera".
    QTest::newRow("an archive more than cameras")
        << QStringList{"--archive", REPLAY_SERVER_BINARY, "--archive", REPLAY_SERVER_BINARY}
        << "replay-server: --archive is given 2 times, for 1 camera\n";
    QTest::newRow("empty user") << QStringList{"--user="}
                                << "replay-server: invalid user '': expected a name without ':'\n";
    QTest::newRow("user with a colon") << QStringList{"--user", "a:b"}
                                       << "replay-server: invalid user 'a:b': expected a name without ':'\n";
    QTest::newRow("unknown authentication method")
        << QStringList{"--auth-method", "ntlm"}
        << "replay-server: invalid authentication method 'ntlm': expected digest or basic\n";
    QTest::newRow("authentication method without user")
        << QStringList{"--auth-method", "digest"} << "replay-server: --auth-method needs --user\n";
    QTest::newRow("live archive") << QStringList{"--live", "--archive", REPLAY_SERVER_BINARY}
                                  << "replay-server: --live cannot be combined with --archive\n";
    // Here --live comes after the option it clashes with, while in the rows around it comes first;
    // the message names --live first either way.
    QTest::newRow("live with gaps") << QStringList{"--gaps", "20,10", "--live"}
                                    << "replay-server: --live cannot be combined with --gaps\n";
    QTest::newRow("live with audio") << QStringList{"--live", "--audio"}
                                     << "replay-server: --live cannot be combined with --audio\n";
    QTest::newRow("live cameras") << QStringList{"--live", "--cameras", "2"}
                                  << "replay-server: --live cannot be combined with --cameras\n";
    QTest::newRow("live JPEG") << QStringList{"--live", "--video-codec", "jpeg"}
                               << "replay-server: --live cannot be combined with --video-codec jpeg\n";

    // This instant lies 2^63 - 1 nanoseconds after 1900-01-01T00:00:00Z, the most a signed 64-bit
    // count can hold. The rows below approach it through the start, the length and the gaps.
    const QString pastClockEnd = QStringLiteral("replay-server: the recording would end past "
                                                "2192-04-10T23:47:16.854775807Z, where the stream clock ends: give an "
                                                "earlier --start\n");
    // The start alone is already past the end, by about 0.15 s, so the length of the recording
    // does not matter.
    QTest::newRow("start past the clock's end") << QStringList{"--start", "2192-04-10T23:47:17Z"} << pastClockEnd;
    QTest::newRow("start in 2400") << QStringList{"--start", "2400-01-01T00:00:00Z"} << pastClockEnd;
    // 23:47:00 plus 17 s is 23:47:17, just past 23:47:16.85; with 16 s it would still fit.
    QTest::newRow("recording past the clock's end")
        << QStringList{"--start", "2192-04-10T23:47:00Z", "--duration", "17"} << pastClockEnd;
    // The same values in the other order: the sum can be judged only after both options are read,
    // whichever comes first.
    QTest::newRow("length before the start")
        << QStringList{"--duration", "17", "--start", "2192-04-10T23:47:00Z"} << pastClockEnd;
    QTest::newRow("a camera's own start past the clock's end")
        << QStringList{"--cameras", "2", "--start", "2:2192-04-10T23:47:00Z", "--duration", "17"} << pastClockEnd;
    // The hole counts towards the end but not towards the duration: 1 s recorded, 3600 s missing
    // and 1 s recorded end at 00:00:02 the next day. Without the hole the end would be 23:00:02,
    // well within the clock.
    QTest::newRow("gaps past the clock's end")
        << QStringList{"--gaps", "1,3600", "--start", "2192-04-10T23:00:00Z", "--duration", "2"} << pastClockEnd;
    // With its offset of one hour this is 1899-12-31T23:30:00Z, so it falls before 1900 only once
    // it is converted to UTC.
    QTest::newRow("start before 1900")
        << QStringList{"--start", "1900-01-01T00:30:00+01:00"}
        << "replay-server: invalid start time '1900-01-01T00:30:00+01:00': expected a UTC time like "
           "2025-12-15T09:00:00Z\n";
    QTest::newRow("no session") << QStringList{"--max-sessions", "0"}
                                << "replay-server: invalid session limit '0': expected 1 to 10000\n";
    QTest::newRow("too many sessions") << QStringList{"--max-sessions", "10001"}
                                       << "replay-server: invalid session limit '10001': expected 1 to 10000\n";
    // /dev/zero never ends and holds no line end, so a server that read the whole file, or looked
    // for a line end without a limit, would not return.
    QTest::newRow("password file without line ends")
        << QStringList{"--user", "viewer", "--password-file", "/dev/zero"}
        << "replay-server: invalid password file '/dev/zero': its first line holds more than 4096 bytes\n";
}

void tst_ServerCli::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const ProgramRun run = runServer(arguments);
    // Exit code 2 stands for options or passwords the server cannot use; portInUse expects 1 for a
    // failure to listen.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.err, message);
    // Nothing may reach stdout, where a program that starts the server would look for the
    // "Serving" line.
    QCOMPARE(run.out, QString());
}

void tst_ServerCli::help()
{
    const ProgramRun run = runServer({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains(QLatin1String("--port=N")));
    QVERIFY(run.out.contains(QLatin1String("--audio")));
    QVERIFY(run.out.contains(QLatin1String("--max-sessions=N")));
}

void tst_ServerCli::portInUse()
{
    // Called without a port, listen takes a free one from the system. The object holds it until
    // the test returns, so it is surely taken while the server tries.
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost));
    const ProgramRun run = runServer({QStringLiteral("--port"), QString::number(occupier.serverPort())});
    QCOMPARE(run.exitCode, 1);
    // Only the start is compared, because the reason after the colon is left open; the output is
    // shown if the check fails.
    QVERIFY2(
        run.err.startsWith(QStringLiteral("replay-server: cannot listen on 127.0.0.1:%1: ").arg(occupier.serverPort())),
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
    // The signal must wait for the "Serving" line: sent earlier, it would test a server that is
    // still starting up.
    QVERIFY(server.waitForReadyRead(20000));
    QVERIFY(server.readLine().startsWith("Serving rtsp://127.0.0.1:"));
    ::kill(pid_t(server.processId()), signal);
    QVERIFY(server.waitForFinished(10000));
    // A process ended by a signal's default action is reported as CrashExit, so a normal exit with
    // code 0 shows that the server handled the signal itself.
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void tst_ServerCli::startsServing_data()
{
    QTest::addColumn<QStringList>("arguments");

    // A day-long recording would take far longer to make than the wait: live makes none.
    QTest::newRow("live") << QStringList{"--live", "--duration", "86400"};
    // This row and the next differ in whether a recording is made beforehand, so H.265 is tried on
    // both paths.
    QTest::newRow("live H.265") << QStringList{"--live", "--video-codec", "h265"};
    QTest::newRow("H.265 recording") << QStringList{"--video-codec", "h265"};
    QTest::newRow("gaps") << QStringList{"--gaps", "20,10"};
    // With the 1 s from startServer this ends at 23:47:16, about 0.85 s before the clock does. It
    // is the accepted counterpart of the rejected starts in badOptions_data.
    QTest::newRow("ending by the clock's end") << QStringList{"--start", "2192-04-10T23:47:15Z"};
}

void tst_ServerCli::startsServing()
{
    QFETCH(QStringList, arguments);
    ChildProcess server;
    startServer(server, arguments);
    QVERIFY(!servedUrl(server).isEmpty());
    const ProgramRun run = stopServer(server);
    QCOMPARE(run.exitCode, 0);
    // An ordinary run writes nothing at all to stderr, so a new warning from the server or its
    // libraries fails these rows.
    QCOMPARE(run.err, QString());
}

void tst_ServerCli::passwordSources_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("fileContents");
    QTest::addColumn<QByteArray>("environmentPassword");
    // The password the server takes with Basic authentication; null when that is not offered.
    QTest::addColumn<QByteArray>("taken");
    // Empty when the server starts.
    QTest::addColumn<QString>("error");

    // PASSWORD_FILE stands for a file in a fresh folder, written with the contents unless they are null.
    const QStringList withFile{"--user", "viewer", "--password-file", "PASSWORD_FILE"};
    const QStringList user{"--user", "viewer"};
    // A null array, which reads as "no file", "variable unset" or "no login to try", depending on
    // the column.
    const QByteArray none;
    // Only the first line is the password, and its line end is not part of it.
    QTest::newRow("from a file") << withFile << QByteArray("file-Secret-1\nsecond line\n") << none
                                 << QByteArray("file-Secret-1") << QString();
    QTest::newRow("from a file without line end")
        << withFile << QByteArray("file-Secret-2") << none << QByteArray("file-Secret-2") << QString();
    QTest::newRow("from the environment")
        << user << none << QByteArray("env-Secret-3") << QByteArray("env-Secret-3") << QString();
    QTest::newRow("file over environment") << withFile << QByteArray("file-Secret-4\n") << QByteArray("env-Secret-4")
                                           << QByteArray("file-Secret-4") << QString();
    // Basic is not offered in this row, so no login is tried; it checks that the server starts,
    // stops and keeps the password to itself.
    QTest::newRow("digest only") << user + QStringList{"--auth-method", "digest"} << none << QByteArray("env-Secret-5")
                                 << none << QString();
    QTest::newRow("basic only") << user + QStringList{"--auth-method", "basic"} << none << QByteArray("env-Secret-6")
                                << QByteArray("env-Secret-6") << QString();
    QTest::newRow("live") << user + QStringList{"--live"} << none << QByteArray("env-Secret-7")
                          << QByteArray("env-Secret-7") << QString();
    QTest::newRow("no password") << user << none << none << none
                                 << "replay-server: --user needs a password: give --password-file or set "
                                    "REPLAY_SERVER_PASSWORD\n";
    // The environment holds a usable password, yet the missing file is an error: a file that was
    // asked for is not silently replaced.
    QTest::newRow("missing file") << withFile << none << QByteArray("env-Secret-8") << none
                                  << "replay-server: cannot read password file 'PASSWORD_FILE': No such file or "
                                     "directory\n";
    // The first line counts even when it is empty; the server does not search on to the second.
    QTest::newRow("empty file") << withFile << QByteArray("\nfile-Secret-9\n") << none << none
                                << "replay-server: empty password in 'PASSWORD_FILE'\n";
    QTest::newRow("empty environment") << user << none << QByteArray("") << none
                                       << "replay-server: empty password in REPLAY_SERVER_PASSWORD\n";
    QTest::newRow("file without user") << QStringList{"--password-file", "PASSWORD_FILE"}
                                       << QByteArray("file-Secret-10\n") << none << none
                                       << "replay-server: --password-file needs --user\n";
    // The line end does not count towards the limit: 4096 bytes followed by a carriage return and
    // a line feed are accepted, while the next row has one byte more and is refused.
    QTest::newRow("longest line") << withFile << QByteArray(4096, 'L') + "\r\n" << none << none << QString();
    QTest::newRow("line too long") << withFile << QByteArray(4097, 'L') + "\n"
                                   << none << none
                                   << "replay-server: invalid password file 'PASSWORD_FILE': its first line holds "
                                      "more than 4096 bytes\n";
    // The explicit size of 16 is needed because the constructor would otherwise stop at the NUL
    // byte: 8 bytes before it, the NUL, 6 after it and the line feed.
    QTest::newRow("NUL byte") << withFile << QByteArray("file-Sec\0ret-11\n", 16) << none << none
                              << "replay-server: invalid password file 'PASSWORD_FILE': its first line holds a NUL "
                                 "byte\n";
}

// Where the password comes from; it shows in no output, whatever happens.
void tst_ServerCli::passwordSources()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, fileContents);
    QFETCH(QByteArray, environmentPassword);
    QFETCH(QByteArray, taken);
    QFETCH(QString, error);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("password"));
    // Null contents leave the path without a file, as the "missing file" row wants. The block's
    // scope closes the file, and so flushes it, before the server starts and reads it.
    if (!fileContents.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileContents);
    }
    // The path is new for each row, so the placeholder is replaced in the arguments and in the
    // expected message alike.
    arguments.replaceInStrings(QStringLiteral("PASSWORD_FILE"), path);
    error.replace(QStringLiteral("PASSWORD_FILE"), path);

    ChildProcess server;
    startServer(server, arguments, environmentPassword);
    // For the rows with an error this returns as soon as the server has ended, and the URL stays
    // empty.
    const QString url = servedUrl(server);
    if (!taken.isNull()) {
        QVERIFY(!url.isEmpty());
        QCOMPARE(describeStatus(url, taken), QStringLiteral("RTSP/1.0 200 OK"));
    }
    const ProgramRun run = stopServer(server);
    if (error.isEmpty()) {
        QVERIFY(!url.isEmpty());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
    } else {
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, error);
        QCOMPARE(run.out, QString());
    }
    // Every line of the file counts as a secret, even one the server should not use: the first row
    // gives "file-Secret-1" and "second line". Empty parts must be skipped, because every string
    // contains the empty string and the checks below would fail.
    const QStringList secrets
        = QString::fromLatin1(fileContents + '\n' + environmentPassword).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &secret : secrets) {
        QVERIFY2(!run.out.contains(secret), qPrintable(run.out));
        QVERIFY2(!run.err.contains(secret), qPrintable(run.err));
    }
}

// Requests with the right and a wrong password leave no trace of either in the server's output.
void tst_ServerCli::passwordNeverShown()
{
    const QByteArray password = "Never-Shown-1";
    const QByteArray wrongPassword = "Never-Shown-2";
    ChildProcess server;
    startServer(server, {QStringLiteral("--user"), QStringLiteral("viewer")}, password);
    const QString url = servedUrl(server);
    QVERIFY(!url.isEmpty());
    QCOMPARE(describeStatus(url, password), QStringLiteral("RTSP/1.0 200 OK"));
    QCOMPARE(describeStatus(url, wrongPassword), QStringLiteral("RTSP/1.0 401 Unauthorized"));
    // The server's output may arrive after its answers, so the test waits until both requests are
    // logged. Without this the search for the passwords could pass on output that is not complete.
    // peek leaves the text for stopServer to return.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(server.peek(1 << 20)).count(QStringLiteral("request DESCRIBE ")), 2,
                              20000);
    const ProgramRun run = stopServer(server);
    QCOMPARE(run.exitCode, 0);
    for (const QByteArray &secret : {password, wrongPassword}) {
        // Each password is looked for as plain text and in the encoded form it had in the request
        // header, since a logged header would give it away just as well.
        for (const QByteArray &shown : {secret, QByteArray("viewer:" + secret).toBase64()}) {
            QVERIFY2(!run.out.contains(QString::fromLatin1(shown)), qPrintable(run.out));
            QVERIFY2(!run.err.contains(QString::fromLatin1(shown)), qPrintable(run.err));
        }
    }
}

void tst_ServerCli::passwordFromPipe_data()
{
    QTest::addColumn<bool>("written");
    QTest::newRow("written once the server runs") << true;
    QTest::newRow("never written") << false;
}

// A pipe gives the password when its writer comes, however late; the server waits 10 s for it.
void tst_ServerCli::passwordFromPipe()
{
    QFETCH(bool, written);
    const QByteArray password = "pipe-Secret-12";
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("password"));
    // Unlike a regular file, a pipe has no content until somebody writes, so the server must wait
    // for its line.
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    // Started before the server, so the time measured cannot be shorter than the server's own
    // wait.
    QElapsedTimer clock;
    clock.start();
    ChildProcess server;
    startServer(server, {QStringLiteral("--user"), QStringLiteral("viewer"), QStringLiteral("--password-file"), path});
    if (written) {
        // Opening without blocking succeeds once the server has the pipe open to read.
        int pipe = -1;
        // While nobody reads the pipe, the open fails with -1 and is tried again; the descriptor
        // of the first success stays in the variable.
        QVERIFY(QTest::qWaitFor(
            [&] { return (pipe = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK)) >= 0; }, 20000));
        const QByteArray line = password + '\n';
        QCOMPARE(::write(pipe, line.constData(), size_t(line.size())), ssize_t(line.size()));
        ::close(pipe);
        const QString url = servedUrl(server);
        QVERIFY(!url.isEmpty());
        QCOMPARE(describeStatus(url, password), QStringLiteral("RTSP/1.0 200 OK"));
    }
    // Waits well beyond the server's 10 s, so that it ends by itself and stopServer has no need to
    // signal it.
    if (!written)
        QVERIFY(server.waitForFinished(30000));
    const ProgramRun run = stopServer(server);
    if (written) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
    } else {
        // Checks that the server did not give up early; the upper bound is the wait of 30 s above.
        QVERIFY2(clock.elapsed() >= 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err,
                 QStringLiteral("replay-server: cannot read password file '%1': no line came within 10 s\n").arg(path));
        QCOMPARE(run.out, QString());
    }
    // Searching stdout is enough here, as stderr was compared in full in both branches.
    QVERIFY(!run.out.contains(QString::fromLatin1(password)));
}

// An archive's length is known once it is read: it too must end by the clock's end.
void tst_ServerCli::archivePastClockEnd()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    ChildProcess maker;
    // The first server only makes the archive: a recording of 2 s, kept in the folder after the
    // server has stopped.
    startServer(
        maker, {QStringLiteral("--duration"), QStringLiteral("2"), QStringLiteral("--recording-cache"), folder.path()});
    QVERIFY(!servedUrl(maker).isEmpty());
    QCOMPARE(stopServer(maker).exitCode, 0);
    const QStringList kept = QDir(folder.path()).entryList(QDir::Files);
    // Exactly one file must be there, since the next step takes the first one as the archive.
    QCOMPARE(kept.size(), 1);

    // 23:47:15 plus the archive's 2 s is 23:47:17, past the end. No --duration is given, so the
    // length can come only from the archive; 1 s would have fit, as startsServing shows.
    const ProgramRun run
        = runServer({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--archive"),
                     folder.filePath(kept.first()), QStringLiteral("--start"), QStringLiteral("2192-04-10T23:47:15Z")});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.err,
             QStringLiteral("replay-server: the recording would end past 2192-04-10T23:47:16.854775807Z, "
                            "where the stream clock ends: give an earlier --start\n"));
    QCOMPARE(run.out, QString());
}

// There is no row for a kept recording that is being served, because that file is meant to stay,
// as archivePastClockEnd relies on.
void tst_ServerCli::noRecordingLeftBehind_data()
{
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("serving");
    QTest::newRow("temporary, while it is made") << false << false;
    QTest::newRow("temporary, while it is served") << false << true;
    QTest::newRow("kept, while it is made") << true << false;
}

// A server killed while it makes or serves a recording leaves no file of it, whether in the
// temporary folder or in the folder of kept recordings.
void tst_ServerCli::noRecordingLeftBehind()
{
    QFETCH(bool, kept);
    QFETCH(bool, serving);
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    // /proc shows resolved paths, and holdsFileIn compares them as text. If the temporary folder
    // were reached through a symbolic link, the unresolved path would not match.
    const QString folder = QDir(temporary.path()).canonicalPath();

    ChildProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Sends the server's temporary files to the fresh folder, so that whatever is found there
    // afterwards comes from this server.
    environment.insert(QStringLiteral("TMPDIR"), folder);
    server.setProcessEnvironment(environment);
    // Long enough to be made while the test watches.
    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--duration"),
                          serving ? QStringLiteral("1") : QStringLiteral("3600")};
    if (kept) {
        // Where a file cannot be made without a name, a kept recording is written under one.
        const int unnamed = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR, 0600);
        if (unnamed < 0)
            QSKIP("The temporary folder's file system makes no files without a name");
        ::close(unnamed);
        arguments << QStringLiteral("--recording-cache") << folder;
    }
    server.start(QStringLiteral(REPLAY_SERVER_BINARY), arguments);
    // The two cases wait for different signs: the "Serving" line means the recording is finished,
    // while an open file in the folder means it has been begun. With an hour to record, the kill
    // then falls in the middle of the work.
    if (serving)
        QVERIFY(!servedUrl(server).isEmpty());
    else
        QVERIFY(QTest::qWaitFor([&] { return holdsFileIn(server.processId(), folder); }, 20000));

    ::kill(pid_t(server.processId()), SIGKILL);
    // SIGKILL cannot be caught, so no cleanup in the server can run. An empty folder therefore
    // means that the file had no name there at the moment of the kill.
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::CrashExit);
    // Killed before it served, it was still making the recording.
    QCOMPARE(server.readAllStandardOutput().isEmpty(), !serving);
    // Hidden and system entries are listed too, so a leftover under a dotted name does not go
    // unnoticed.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// The descriptor limit holds fewer sessions than asked for: the server serves that many and
// refuses the next, and it refuses connections and sessions it has no descriptors left for; it
// serves on when they are free again.
void tst_ServerCli::sessionsWithinDescriptorLimit()
{
    LimitedProcess server(100);
    startServer(server, {});
    const QString url = servedUrl(server);
    QVERIFY(!url.isEmpty());
    // Written before the server serves, though perhaps not read yet.
    QByteArray said;
    // Reads the message out instead of peeking, so that stderr, as stopServer returns it, holds
    // just the refusals that follow.
    QTRY_VERIFY_WITH_TIMEOUT((said += server.readAllStandardError()).endsWith('\n'), 20000);
    // The backreference demands that both places name the same number of sessions. The exact count
    // depends on how many descriptors the server needs, so it is taken from the message and not
    // fixed here.
    const QRegularExpressionMatch limit
        = QRegularExpression(QStringLiteral("^replay-server: the descriptor limit of 100 holds (\\d+) sessions: "
                                            "serving at most \\1, not 100\n$"))
              .match(QString::fromUtf8(said));
    QVERIFY(limit.hasMatch());
    const int sessions = limit.captured(1).toInt();
    // At least two are needed, so that others still play when one is dropped. Below 100 the
    // descriptor limit, not the default, is what bounds the sessions.
    QVERIFY2(sessions >= 2 && sessions < 100, qPrintable(QString::number(sessions)));
    // Collects the expected messages in the order the test provokes them, to be compared with the
    // whole of stderr at the end.
    QStringList refusals;

    std::vector<std::unique_ptr<QTcpSocket>> playing;
    int beforeLast = 0;
    for (int session = 0; session < sessions; ++session) {
        // After the loop this is the number of descriptors in use just before the last session
        // opened, the level to return to once that session is dropped.
        beforeLast = openFiles(server.processId()).size();
        playing.push_back(std::make_unique<QTcpSocket>());
        QCOMPARE(play(*playing.back(), url), QByteArray("RTSP/1.0 200 OK"));
    }
    // Tried twice, to show that a refused attempt neither uses up nor frees a place and that each
    // one is reported.
    for (int beyond = 0; beyond < 2; ++beyond) {
        QTcpSocket refused;
        QCOMPARE(play(refused, url), QByteArray("RTSP/1.0 503 Service Unavailable"));
        refusals
            << QStringLiteral("replay-server: refused a session: %1 are being served, the most at once").arg(sessions);
    }

    // Once its descriptors are free, a session's place is too.
    playing.pop_back();
    // The server notices the closed connection in its own time. Starting on the idle connections
    // earlier would mix descriptors still to be freed into the count.
    QTRY_VERIFY_WITH_TIMEOUT(openFiles(server.processId()).size() <= beforeLast, 20000);

    // Connections without a session, until the server refuses one.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Stops at the first refusal. The bound of 100 keeps a server that refuses nothing from making
    // this endless, and the check below then fails.
    for (bool refused = false; !refused && idle.size() < 100;) {
        auto connection = std::make_unique<QTcpSocket>();
        connection->connectToHost(QStringLiteral("127.0.0.1"), quint16(QUrl(url).port()));
        QVERIFY(connection->waitForConnected(20000));
        // Connecting is no proof of being served, as the system completes the handshake by itself;
        // only an answered OPTIONS is. A connection closed without an answer gives an empty line
        // and so counts as refused.
        refused = statusLine(answerTo(*connection, "OPTIONS " + url.toLatin1() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
            != "RTSP/1.0 200 OK";
        if (!refused)
            idle.push_back(std::move(connection));
    }
    QVERIFY(!idle.empty() && idle.size() < 100);
    refusals << QStringLiteral("replay-server: refused a connection: too few descriptors left");
    // One session was dropped earlier, so the session limit leaves room: this refusal comes from
    // the descriptors alone. The connection is an accepted one, so the server can still answer it
    // with a status.
    QCOMPARE(statusLine(answerTo(*idle.front(), "DESCRIBE " + url.toLatin1() + " RTSP/1.0\r\nCSeq: 2\r\n\r\n")),
             QByteArray("RTSP/1.0 503 Service Unavailable"));
    refusals << QStringLiteral("replay-server: refused a session: too few descriptors left");

    // Allows for one descriptor for each idle connection: with 90 open and 40 idle, the server
    // must come down to 50 or fewer.
    const int withoutIdle = openFiles(server.processId()).size() - int(idle.size());
    idle.clear();
    QTRY_VERIFY_WITH_TIMEOUT(openFiles(server.processId()).size() <= withoutIdle, 20000);
    playing.push_back(std::make_unique<QTcpSocket>());
    // Takes the place freed by the dropped session and shows that the refusals left no lasting
    // effect.
    QCOMPARE(play(*playing.back(), url), QByteArray("RTSP/1.0 200 OK"));

    playing.clear();
    const ProgramRun run = stopServer(server);
    QCOMPARE(run.exitCode, 0);
    // Equality fixes the order and number of the messages: two for the session limit, then one for
    // the connection and one for the session without descriptors. A repeated or additional line
    // would fail it.
    QCOMPARE(run.err, refusals.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

// Runs the tests without a GUI application object, so no display is needed. The moc output is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_ServerCli)
#include "tst_servercli.moc"
