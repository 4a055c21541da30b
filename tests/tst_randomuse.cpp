#include "hostileserver.h"
#include "player/videoplayer.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <unistd.h>

// Set when the build has a sanitizer runtime: it reports crashes itself and then calls back.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

constexpr int defaultCallCount = 2500; // per row: 5,000 in all
constexpr quint64 defaultSeed = 20251215;
constexpr const char *seedVariable = "RANDOMUSE_SEED";
constexpr const char *callsVariable = "RANDOMUSE_CALLS";
constexpr int playTimeout = 20000;

// The last calls, kept in fixed storage so that a signal handler can write them out.
constexpr int ringSize = 20;
constexpr int entrySize = 200;
char ringEntries[ringSize][entrySize];
int ringNext = 0;
int ringFilled = 0;
char seedLine[96];
volatile sig_atomic_t ringWritten = 0;

void writeText(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written <= 0)
            return;
        text += written;
        left -= size_t(written);
    }
}

// Async-signal-safe: only write(2) on prepared text.
void writeRing()
{
    if (ringWritten)
        return;
    ringWritten = 1;
    writeText(seedLine);
    const int first = (ringNext - ringFilled + ringSize) % ringSize;
    for (int i = 0; i < ringFilled; ++i) {
        writeText("  ");
        writeText(ringEntries[(first + i) % ringSize]);
        writeText("\n");
    }
}

void record(int index, const char *slot, const QString &argument)
{
    std::snprintf(ringEntries[ringNext], entrySize, "#%d %s(%s)", index, slot,
                  argument.left(entrySize - 40).toUtf8().constData());
    ringNext = (ringNext + 1) % ringSize;
    ringFilled = std::min(ringFilled + 1, ringSize);
}

void onFatalSignal(int signalNumber)
{
    writeRing();
    raise(signalNumber); // the handler was reset on entry: this one ends the process once it returns
}

void onSanitizerDeath()
{
    writeRing();
}

void installCrashReport()
{
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = int(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    // GLib's fatal criticals end in SIGTRAP, failed assertions in SIGABRT.
    std::vector<int> caught{SIGABRT, SIGTRAP};
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(onSanitizerDeath); // its own handler reports the faults below
    else
        caught.insert(caught.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
    for (int signalNumber : caught)
        sigaction(signalNumber, &action, nullptr);
}

QtMessageHandler previousHandler = nullptr;
int criticalMessages = 0;
int refusedStateChanges = 0;

// The player's many debug lines are dropped to keep the run quick and its output short.
void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg)
        return;
    if (message.startsWith(QLatin1String("The pipeline refused to change state")))
        ++refusedStateChanges;
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        ++criticalMessages;
        writeRing();
    }
    previousHandler(type, context, message);
}

void dropText(const gchar *) { }

quint64 seedFromEnvironment()
{
    bool ok = false;
    const quint64 seed = qEnvironmentVariable(seedVariable).toULongLong(&ok, 0);
    return ok ? seed : defaultSeed;
}

class Chooser
{
public:
    explicit Chooser(quint64 seed)
        : engine(seed)
    {
    }

    // Plain arithmetic on the engine's output, so that a seed means the same calls everywhere.
    int below(int bound) { return int(engine() % quint64(bound)); }
    bool coin() { return (engine() & 1) != 0; }
    double unit() { return double(engine() >> 11) * 0x1.0p-53; }

private:
    std::mt19937_64 engine;
};

struct Slot
{
    const char *name;
    int weight;
};

// Every slot of the player, in its order. A stop costs up to seconds (the pipeline is let settle,
// and the next play builds, connects and waits for a new one), so it is drawn rarely.
const Slot slotTable[] = {
    {"play", 12},
    {"pause", 12},
    {"playPause", 12},
    {"stop", 1},
    {"debugSlot", 8},
    {"disableRateControl", 8},
    {"useTcp", 8},
    {"setFrameMode", 12},
    {"setRtspUrl", 8},
    {"setPlaybackSpeed", 16},
    {"setReversePlayback", 12},
    {"seekBackward10", 12},
    {"seekForward10", 12},
    {"updatePosition", 12},
    {"seekToPosition", 12},
    {"nextFrame", 12},
    {"previousFrame", 12},
    {"snapshot", 4},
};

double randomSpeed(Chooser &chooser)
{
    const double special[] = {0.0,
                              32.0,
                              1.0,
                              0.1,
                              -1.0,
                              -3.0,
                              1e300,
                              -1e300,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::denorm_min()};
    switch (chooser.below(3)) {
    case 0:
        return special[chooser.below(int(std::size(special)))];
    case 1:
        return std::round(chooser.unit() * 320.0) / 10.0; // what the speed box offers
    default:
        return (chooser.unit() - 0.5) * 200.0;
    }
}

QString randomFrameMode(Chooser &chooser)
{
    const QString modes[] = {QStringLiteral("All"),
                             QStringLiteral("Intra"),
                             QStringLiteral("Predicted"),
                             QStringLiteral("intra"),
                             QString(),
                             QStringLiteral("All "),
                             QStringLiteral("Ünïcode"),
                             QString(300, QLatin1Char('x'))};
    return modes[chooser.below(int(std::size(modes)))];
}

QString randomUrl(Chooser &chooser, const QString &usual)
{
    if (chooser.below(3) != 0)
        return usual;
    const QString others[] = {QString(),
                              QStringLiteral("   "),
                              QStringLiteral("not a url"),
                              QStringLiteral("rtsp://127.0.0.1:1/x"),
                              QStringLiteral("http://127.0.0.1:1/x"),
                              QStringLiteral("rtsp://viewer:pw@127.0.0.1:1/x"),
                              QStringLiteral("rtsp://127.0.0.1:1/") + QString(2000, QLatin1Char('a')),
                              QStringLiteral("rtsp://127.0.0.1:1/カメラ")};
    return others[chooser.below(int(std::size(others)))];
}

// The pipeline has finished its state change, so that each seek below meets a stream at rest and
// the seeks the sink records come in a known order.
GstEventPtr sinkSegment(GstElement *sink)
{
    const GstPadPtr pad(gst_element_get_static_pad(sink, "sink"));
    return GstEventPtr(gst_pad_get_sticky_event(pad.get(), GST_EVENT_SEGMENT, 0));
}

guint32 segmentSeqnum(GstElement *sink)
{
    const GstEventPtr segment = sinkSegment(sink);
    return segment ? gst_event_get_seqnum(segment.get()) : GST_SEQNUM_INVALID;
}

double segmentRate(GstElement *sink)
{
    const GstEventPtr event = sinkSegment(sink);
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    return segment->rate * segment->applied_rate;
}

bool settled(GstElement *pipeline)
{
    return QTest::qWaitFor(
        [pipeline] { return gst_element_get_state(pipeline, nullptr, nullptr, 0) == GST_STATE_CHANGE_SUCCESS; },
        playTimeout);
}

QString describe(double value)
{
    return QString::number(value, 'g', 17);
}

} // namespace

class tst_RandomUse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void randomCalls_data();
    void randomCalls();
    void speedsNoBoxOffers_data();
    void speedsNoBoxOffers();
    void forwardAfterReverse_data();
    void forwardAfterReverse();
    void cleanupTestCase();

private:
    QTemporaryDir snapshots;
};

void tst_RandomUse::initTestCase()
{
    // Criticals end the run even without G_DEBUG=fatal-criticals.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    installCrashReport();
    previousHandler = qInstallMessageHandler(onMessage);
    g_set_print_handler(dropText);
    g_set_printerr_handler(dropText);

    // Snapshots land in the current folder.
    QVERIFY(snapshots.isValid());
    QDir::setCurrent(snapshots.path());

    const QMetaObject &meta = VideoPlayer::staticMetaObject;
    QCOMPARE(meta.methodCount() - meta.methodOffset(), int(std::size(slotTable)));
    for (int i = 0; i < int(std::size(slotTable)); ++i)
        QCOMPARE(meta.method(meta.methodOffset() + i).name(), QByteArray(slotTable[i].name));
}

void tst_RandomUse::init()
{
    // Only the random run has calls to report.
    seedLine[0] = '\0';
    ringNext = ringFilled = 0;
    ringWritten = 0;
}

void tst_RandomUse::cleanupTestCase()
{
    g_set_printerr_handler(nullptr);
    g_set_print_handler(nullptr);
    qInstallMessageHandler(previousHandler);
}

void tst_RandomUse::randomCalls_data()
{
    QTest::addColumn<bool>("live");
    QTest::newRow("no stream") << false;
    QTest::newRow("live stream") << true;
}

void tst_RandomUse::randomCalls()
{
    QFETCH(bool, live);

    std::unique_ptr<ServerProcess> server;
    QString usualUrl = QStringLiteral("rtsp://127.0.0.1:1/replay/RI1_CAM-1-VIDEO-1"); // nothing listens there
    if (live) {
        server = std::make_unique<ServerProcess>();
        QVERIFY(server->isRunning());
        usualUrl = server->url();
    }

    const quint64 seed = seedFromEnvironment();
    std::snprintf(seedLine, sizeof seedLine, "random use (%s): seed %llu (set %s to repeat), last calls:\n",
                  live ? "live stream" : "no stream", static_cast<unsigned long long>(seed), seedVariable);
    qInfo("%s seed %llu", QTest::currentDataTag(), static_cast<unsigned long long>(seed));
    ringNext = ringFilled = 0;
    ringWritten = 0;
    criticalMessages = refusedStateChanges = 0;
    Chooser chooser(seed);

    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    setPlayerUrl(player, usualUrl);

    int totalWeight = 0;
    for (const Slot &slot : slotTable)
        totalWeight += slot.weight;

    // Reports the seed and the last calls with any failed check.
    const auto check = [](bool ok) {
        if (!ok)
            writeRing();
        return ok;
    };

    // Fewer calls make a quick check of a seed.
    const int callCount
        = qEnvironmentVariableIsSet(callsVariable) ? qEnvironmentVariableIntValue(callsVariable) : defaultCallCount;
    QElapsedTimer clock;
    clock.start();
    for (int index = 0; index < callCount; ++index) {
        int pick = chooser.below(totalWeight);
        int slotIndex = 0;
        while (pick >= slotTable[slotIndex].weight)
            pick -= slotTable[slotIndex++].weight;
        const char *name = slotTable[slotIndex].name;

        bool invoked = false;
        switch (slotIndex) {
        case 5:
        case 6:
        case 10: {
            const bool value = chooser.coin();
            record(index, name, value ? QStringLiteral("true") : QStringLiteral("false"));
            invoked = QMetaObject::invokeMethod(&player, name, Q_ARG(bool, value));
            break;
        }
        case 7: {
            const QString mode = randomFrameMode(chooser);
            record(index, name, QLatin1Char('"') + mode + QLatin1Char('"'));
            invoked = QMetaObject::invokeMethod(&player, name, Q_ARG(QString, mode));
            break;
        }
        case 8: {
            const QString url = randomUrl(chooser, usualUrl);
            record(index, name, QLatin1Char('"') + url + QLatin1Char('"'));
            invoked = QMetaObject::invokeMethod(&player, name, Q_ARG(QString, url));
            break;
        }
        case 9: {
            const double speed = randomSpeed(chooser);
            record(index, name, describe(speed));
            invoked = QMetaObject::invokeMethod(&player, name, Q_ARG(double, speed));
            break;
        }
        default:
            record(index, name, QString());
            invoked = QMetaObject::invokeMethod(&player, name);
            break;
        }
        QVERIFY2(check(invoked), name);
        QVERIFY2(check(!player.isPlaying() || player.currentPipeline()), "playing without a pipeline");
        if (slotIndex == 3)
            QVERIFY2(check(!player.currentPipeline()), "a pipeline outlived stop");
        if (slotIndex == 1 || slotIndex == 15)
            QVERIFY2(check(!player.isPlaying()), "playing after a pause");
        if (slotIndex == 0)
            QVERIFY2(check(player.isPlaying() == bool(player.currentPipeline())), "play left an odd state");
        QVERIFY2(check(criticalMessages == 0), "a critical message");

        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const qint64 elapsed = clock.elapsed();

    QMetaObject::invokeMethod(&player, "stop");
    QVERIFY(!player.currentPipeline());
    qInfo("%d calls in %lld ms; %d refused state changes", callCount, static_cast<long long>(elapsed),
          refusedStateChanges);

    if (live) {
        // The server and the player have come through: a fresh start at speed 1 still plays.
        QMetaObject::invokeMethod(&player, "stop");
        QMetaObject::invokeMethod(&player, "setRtspUrl", Q_ARG(QString, usualUrl));
        QMetaObject::invokeMethod(&player, "useTcp", Q_ARG(bool, true));
        QMetaObject::invokeMethod(&player, "setReversePlayback", Q_ARG(bool, false));
        QMetaObject::invokeMethod(&player, "setPlaybackSpeed", Q_ARG(double, 1.0));
        QMetaObject::invokeMethod(&player, "setFrameMode", Q_ARG(QString, QStringLiteral("All")));
        QMetaObject::invokeMethod(&player, "play");
        const PlayerControls controls(player);
        const QString before = controls.positionLabel->text();
        if (!QTest::qWaitFor([&] { return controls.positionLabel->text() != before; }, playTimeout)) {
            writeRing();
            QFAIL("no position after a fresh play: the player, or the server (its log above), is stuck");
        }
        QMetaObject::invokeMethod(&player, "stop");
    }
}

void tst_RandomUse::speedsNoBoxOffers_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<bool>("seeks"); // whether a seek goes out with it

    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << false;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << false;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << false;
    QTest::newRow("1e300: no float") << 1e300 << false;
    QTest::newRow("smallest positive: 0 as a float") << std::numeric_limits<double>::denorm_min() << false;
    QTest::newRow("0.0004: 0 as a server's Scale") << 0.0004 << false;
    QTest::newRow("0.001") << 0.001 << true;
    QTest::newRow("1e30") << 1e30 << true;
    QTest::newRow("3e38") << 3e38 << true;
    QTest::newRow("-3") << -3.0 << true;
    QTest::newRow("-32") << -32.0 << true;
}

// Values only a caller of the slot can pass; the stream and the server must come through them.
void tst_RandomUse::speedsNoBoxOffers()
{
    QFETCH(double, speed);
    QFETCH(bool, seeks);

    const ServerProcess replayServer;
    QVERIFY(replayServer.isRunning());
    // A server that says it plays at whatever rate it is asked for: the segment then has that rate.
    HostileServer::Misbehaviour anyRate;
    anyRate.upstream = replayServer.port();
    anyRate.answer = [](const QByteArray &request, const QByteArray &answer) {
        const QByteArray scale = HostileServer::header(request, "Scale");
        return HostileServer::methodOf(request) == "PLAY" && !scale.isEmpty()
            ? HostileServer::withHeader(HostileServer::withHeader(answer, "Speed", {}), "Scale", scale)
            : answer;
    };
    const HostileServer server(anyRate);
    // Gone before the server, once its stream has closed.
    VideoPlayer player;
    player.show();
    setPlayerUrl(player, server.url());
    const PlayerControls controls(player);
    QMetaObject::invokeMethod(&player, "play");
    QVERIFY(waitUntilStarted(player, playTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(controls.positionLabel->text().startsWith(QLatin1String("Position: ")), playTimeout);
    const GstElementPtr sink = findElement(player.currentPipeline(), "glimagesink");
    SeekRecorder recorder(sink.get());
    QVERIFY(settled(player.currentPipeline()));

    const guint32 segmentBefore = segmentSeqnum(sink.get());
    QMetaObject::invokeMethod(&player, "setPlaybackSpeed", Q_ARG(double, speed));
    // Out before the next, which would otherwise replace it while it waits. Where the rate is high
    // enough to take the position past the stream clock, a frame from it on screen too, so that the
    // position is reckoned from the stream at that rate.
    if (seeks)
        QTRY_COMPARE_WITH_TIMEOUT(int(recorder.seeks().size()), 1, playTimeout);
    if (seeks && speed > 1) {
        QTRY_VERIFY_WITH_TIMEOUT(segmentSeqnum(sink.get()) != segmentBefore, playTimeout);
        const BufferCounter frames(sink.get());
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, playTimeout);
        QCOMPARE(segmentRate(sink.get()), speed);
    }
    // As after a seek whose first frame came early: the position moves on by the offset, at the
    // segment's rate, whatever that rate is.
    g_object_set(sink.get(), "ts-offset", -200 * GST_MSECOND, nullptr);
    QMetaObject::invokeMethod(&player, "setPlaybackSpeed", Q_ARG(double, 1.0));
    if (seeks) {
        QTRY_COMPARE_WITH_TIMEOUT(int(recorder.seeks().size()), 2, playTimeout);
        const std::vector<SeekRecord> sent = recorder.seeks();
        QCOMPARE(sent[0].rate, speed);
        QCOMPARE(sent[1].rate, 1.0);
    } else {
        // The stream never left speed 1, so going back to it needs no seek: none goes while it
        // plays on.
        const QString shown = controls.positionLabel->text();
        QTRY_VERIFY_WITH_TIMEOUT(controls.positionLabel->text() != shown, playTimeout);
        QCOMPARE(int(recorder.seeks().size()), 0);
    }

    // Back to speed 1 from the start: the stream plays again, so neither side has broken.
    QMetaObject::invokeMethod(&player, "stop");
    QMetaObject::invokeMethod(&player, "play");
    const QString before = controls.positionLabel->text();
    QTRY_VERIFY_WITH_TIMEOUT(controls.positionLabel->text() != before, playTimeout);
    QMetaObject::invokeMethod(&player, "stop");
}

void tst_RandomUse::forwardAfterReverse_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("+ 10s") << "seekForward10";
    QTest::newRow("absolute seek") << "seekToPosition";
}

// Reverse playback ends its segment where it began; going forward again must not keep that end,
// or a later target lies beyond it.
void tst_RandomUse::forwardAfterReverse()
{
    QFETCH(QString, then);

    ServedPlayer served;
    QVERIFY(served.server.isRunning());
    VideoPlayer &player = served.player;
    const PlayerControls controls(player);
    QMetaObject::invokeMethod(&player, "play");
    QVERIFY(waitUntilStarted(player, playTimeout));
    // Seconds in, so that the stream still plays backwards when it turns forward again: the
    // server's end of a backwards range that ran out can reach the source after the next PLAY.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart + 3 * GST_SECOND, playTimeout);
    SeekRecorder recorder(findElement(player.currentPipeline(), "glimagesink").get());

    QVERIFY(settled(player.currentPipeline()));
    QMetaObject::invokeMethod(&player, "setReversePlayback", Q_ARG(bool, true));
    QTRY_COMPARE_WITH_TIMEOUT(int(recorder.seeks().size()), 1, playTimeout);
    QVERIFY(settled(player.currentPipeline()));
    QMetaObject::invokeMethod(&player, "setReversePlayback", Q_ARG(bool, false));
    QTRY_COMPARE_WITH_TIMEOUT(int(recorder.seeks().size()), 2, playTimeout);
    QVERIFY(settled(player.currentPipeline()));
    if (then == QLatin1String("seekToPosition"))
        controls.positionEdit->setDateTime(controls.positionEdit->dateTime().addSecs(20));
    QMetaObject::invokeMethod(&player, then.toLatin1().constData());

    QTRY_COMPARE_WITH_TIMEOUT(int(recorder.seeks().size()), 3, playTimeout);
    const std::vector<SeekRecord> sent = recorder.seeks();
    QCOMPARE(sent[2].rate, 1.0);
    QCOMPARE(int(sent[1].stopType), int(GST_SEEK_TYPE_SET)); // the first seek forward opens the end again
    QCOMPARE(sent[1].stop, gint64(-1));
    QCOMPARE(int(sent[2].startType), int(GST_SEEK_TYPE_SET));
    QCOMPARE(int(sent[2].stopType), int(GST_SEEK_TYPE_NONE));
    // The stream goes on from the new place.
    const QString before = controls.positionLabel->text();
    QTRY_VERIFY_WITH_TIMEOUT(controls.positionLabel->text() != before, playTimeout);
    QMetaObject::invokeMethod(&player, "stop");
}

QTEST_MAIN(tst_RandomUse)
#include "tst_randomuse.moc"
