/*
 * Runs the video player's window against servers that misbehave or describe impossible streams,
 * and checks that it stays responsive, reports the trouble, still plays a good stream and closes
 * in time. survived_data() pairs each Hostility with the expected outcome. survived() has rowFor()
 * turn it into a Row, which either sets up a HostileServer, alone or in front of a real server, or
 * gives arguments for a real server that is itself the odd one. The helpers in the unnamed
 * namespace build the functions that rewrite answers and packets. goodServer must be running
 * first, since rowFor() takes its port and each row plays it after the hostile stream.
 */
#include "hostileserver.h"
#include "player/videoplayer.h"
#include "testsupport.h"
#include "timeline/recordingtimeline.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <optional>

namespace {

// Milliseconds, given to each wait separately, so a row with several waits may take a multiple of
// this before it fails.
constexpr int timeout = 30000;
// Closing the window ends the process within this, whatever the server does.
constexpr qint64 closeBoundMs = 3000;

// A new enumerator needs a case in rowFor(), which builds its server, and a row in
// survived_data(), which says what the player must do.
enum class Hostility {
    RecordingAtClockEnd,
    DescribedRangeAtClockEnd,
    PlayAnsweredAtClockEnd,
    DescribedRangeOverCenturies,
    RangeHoursOverflow,
    RangeSecondsOverflow,
    RangeNamingNoDate,
    DigestWithoutParameters,
    OneByteASecond,
    ClockRateZero,
    ClockRateNegative,
    ClockRateEmpty,
    AudioOnly,
    UnknownCodec,
    VideoNotOverRtp,
    PicturesTooLarge,
    PicturesOfNoSize,
    GarbageAnswer,
    RedirectLoop,
    HugeDescription,
};

// A minimal H.264 sequence parameter set (baseline profile) for pictures of the given size, less the
// cropped pixels at the right and bottom.
QByteArray sequenceParameterSet(int width, int height, int cropped)
{
    // Collected bit by bit because the fields don't fall on byte borders; packed into bytes at the
    // end.
    std::vector<bool> bits;
    // Writes the lowest count bits of value, the most significant first.
    const auto put = [&](int count, quint32 value) {
        for (int bit = count - 1; bit >= 0; --bit)
            bits.push_back((value >> bit) & 1);
    };
    // Unsigned Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has
    // digits. So 0 becomes 1, 1 becomes 010 and 2 becomes 011.
    const auto putGolomb = [&](quint32 value) {
        const quint32 coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1)
            ++length;
        put(length, 0);
        put(length + 1, coded);
    };
    put(8, 66);   // profile
    put(8, 0xc0); // constraints
    put(8, 40);   // level
    putGolomb(0); // parameter set
    putGolomb(0); // frame number bits less 4
    putGolomb(2); // picture order count type
    putGolomb(1); // reference frames
    put(1, 0);
    // Sizes are coded in macroblocks of 16 pixels, less one, rounded up: 16384 gives 1023 and 16
    // gives 0. A size that is no multiple of 16 can thus be reached only by cropping.
    putGolomb(quint32((width + 15) / 16 - 1));
    putGolomb(quint32((height + 15) / 16 - 1));
    put(1, 1); // frames only
    put(1, 1); // direct 8x8 inference
    put(1, cropped > 0);
    // The offsets come in the order left, right, top, bottom, in units of two pixels. With 16
    // cropped from a 16x16 picture, right and bottom are 8 each and no pixel is left.
    if (cropped > 0) {
        putGolomb(0);
        putGolomb(quint32(cropped / 2));
        putGolomb(0);
        putGolomb(quint32(cropped / 2));
    }
    put(1, 0); // no VUI
    // The stop bit, then zeros up to a whole byte: the packing loop below reads eight bits at a
    // time and would run past the end without them.
    bits.push_back(true);
    while (bits.size() % 8)
        bits.push_back(false);
    // The unit's header byte. Its low five bits are 7, the type withParameterSet() looks for.
    QByteArray payload(1, char(0x67));
    int zeros = 0;
    for (size_t at = 0; at < bits.size(); at += 8) {
        quint8 byte = 0;
        for (size_t bit = 0; bit < 8; ++bit)
            byte = quint8(byte << 1 | bits[at + bit]);
        // Two zero bytes followed by 0 to 3 could be taken for a start code or an escape, so a 3
        // goes between: 00 00 01 is sent as 00 00 03 01. The count of zeros then starts afresh,
        // the current byte included.
        if (zeros >= 2 && byte <= 3) { // emulation prevention
            payload.append(char(3));
            zeros = 0;
        }
        payload.append(char(byte));
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return payload;
}

// An interleaved RTP packet with each H.264 sequence parameter set in it replaced, alone or
// aggregated (STAP-A).
QByteArray withParameterSet(const QByteArray &packet, const QByteArray &parameterSet)
{
    // 16 bytes are the 4 of interleaved framing (a marker, the channel, a 16-bit length) and the
    // 12 of the fixed RTP header. Anything shorter is passed on as it is.
    if (packet.size() < 16 || packet[1] % 2 != 0) // RTCP goes on odd channels
        return packet;
    const QByteArray rtp = packet.mid(4);
    // The payload's offset varies: each contributing source adds 4 bytes, and an extension adds 4
    // plus its length, which is counted in 32-bit words. With two sources and an extension of one
    // word it is 12 + 8 + 8 = 28.
    int header = 12 + 4 * (quint8(rtp[0]) & 0x0f);
    if (quint8(rtp[0]) & 0x10)
        header += 4 + 4 * (quint8(rtp[header + 2]) << 8 | quint8(rtp[header + 3]));
    // No payload, so there is no type byte to read.
    if (header >= rtp.size())
        return packet;
    QByteArray payload = rtp.mid(header);
    const int type = quint8(payload[0]) & 0x1f;
    if (type == 7) {
        payload = parameterSet;
    } else if (type == 24) {
        // The aggregate's own header byte is kept; after it, each unit has a 16-bit size in front.
        QByteArray units = payload.left(1);
        for (int at = 1; at + 2 <= payload.size();) {
            const int size = quint8(payload[at]) << 8 | quint8(payload[at + 1]);
            // mid() cuts a unit whose stated size passes the end of the payload, and the size
            // written below is that of what was really copied.
            QByteArray unit = payload.mid(at + 2, size);
            if (!unit.isEmpty() && (quint8(unit[0]) & 0x1f) == 7)
                unit = parameterSet;
            units += char(unit.size() >> 8);
            units += char(unit.size() & 0xff);
            units += unit;
            // Steps by the size read from the old payload, not by that of the unit put in its
            // place, which may differ.
            at += 2 + size;
        }
        payload = units;
    } else {
        // Other units, fragments among them, go through untouched.
        return packet;
    }
    const QByteArray body = rtp.left(header) + payload;
    // The marker and channel stay, but the framing length is written anew: a new parameter set
    // changes the body's size, and a stale length would make the receiver lose its place in the
    // stream.
    return packet.left(2) + char(body.size() >> 8) + char(body.size() & 0xff) + body;
}

// Replaces every match and gives the text back unchanged if there is none. Latin-1 maps each byte
// to one character and back, so bytes outside the matches survive. In the replacement, a backslash
// with a digit would stand for a capture.
QByteArray replaced(const QByteArray &text, const QString &pattern, const QByteArray &by)
{
    return QString::fromLatin1(text).replace(QRegularExpression(pattern), QString::fromLatin1(by)).toLatin1();
}

// Rewrites the description of each answer to DESCRIBE.
HostileServer::Answer describing(std::function<QByteArray(QByteArray)> rewrite)
{
    // The function is captured by value, as the closure is called long after describing() has
    // returned.
    return [rewrite](const QByteArray &request, const QByteArray &answer) {
        return HostileServer::methodOf(request) == "DESCRIBE" ? HostileServer::withBody(answer, rewrite) : answer;
    };
}

// The pattern stops before the line break, so the line keeps its ending.
HostileServer::Answer withDescribedRange(const QByteArray &range)
{
    return describing(
        [range](QByteArray sdp) { return replaced(sdp, QStringLiteral("a=range:[^\r\n]*"), "a=range:" + range); });
}

// Touches payload type 96 alone; mappings of other types in the description stay as they are.
HostileServer::Answer withRtpmap(const QByteArray &encodingAndRate)
{
    return describing([encodingAndRate](QByteArray sdp) {
        return replaced(sdp, QStringLiteral("a=rtpmap:96 [^\r\n]*"), "a=rtpmap:96 " + encodingAndRate);
    });
}

// Answers OPTIONS as a server does, and the rest as given.
HostileServer::Answer aloneAnswering(std::function<QByteArray(const QByteArray &request)> describe)
{
    // The second argument is ignored, since no upstream server stands behind these rows. A SETUP
    // or PLAY gets 501, so no stream can start even if the player accepts the description.
    return [describe](const QByteArray &request, const QByteArray &) {
        const QByteArray method = HostileServer::methodOf(request);
        if (method == "OPTIONS")
            return HostileServer::answerTo(request, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
        if (method == "DESCRIBE")
            return describe(request);
        return HostileServer::answerTo(request, "501 Not Implemented");
    };
}

// What survived() plays against. Non-empty serverArguments decide for a ServerProcess, and the
// misbehaviour is then not used; otherwise a HostileServer gets it.
struct Row
{
    HostileServer::Misbehaviour misbehaviour;
    QStringList serverArguments; // of the real server, when it misbehaves itself
};

Row inFrontOf(quint16 upstream, HostileServer::Answer answer, HostileServer::Packet packet = {})
{
    HostileServer::Misbehaviour misbehaviour;
    misbehaviour.upstream = upstream;
    misbehaviour.answer = std::move(answer);
    misbehaviour.packet = std::move(packet);
    return {misbehaviour, {}};
}

Row alone(HostileServer::Answer answer)
{
    HostileServer::Misbehaviour misbehaviour;
    misbehaviour.answer = std::move(answer);
    return {misbehaviour, {}};
}

// Neither answer nor packet is set: what is sent stays the upstream's, and only its pace is
// hostile.
Row trickling(quint16 upstream)
{
    HostileServer::Misbehaviour misbehaviour;
    misbehaviour.upstream = upstream;
    misbehaviour.trickle = true;
    return {misbehaviour, {}};
}

Row ownServer(const QStringList &arguments)
{
    return {HostileServer::Misbehaviour(), arguments};
}

// Pictures of the given size: in the description's parameter sets and in those sent with the frames.
Row withPictures(quint16 upstream, int width, int height, int cropped)
{
    // One parameter set goes into both places, so that the decoder can't learn a sane size from
    // the frames after reading the description, or the reverse.
    const QByteArray parameterSet = sequenceParameterSet(width, height, cropped);
    return inFrontOf(upstream, describing([parameterSet](QByteArray sdp) {
                         return replaced(sdp, QStringLiteral("sprop-parameter-sets=[^,]*"),
                                         "sprop-parameter-sets=" + parameterSet.toBase64());
                     }),
                     [parameterSet](const QByteArray &packet) { return withParameterSet(packet, parameterSet); });
}

// The match isn't anchored, so a pattern meant for a whole line must carry its own ^ and $.
bool anyLineMatches(const LogCapture &log, const QRegularExpression &pattern)
{
    for (const QStringList &lines : {log.printedLines(), log.errorLines(), log.debugLines()})
        for (const QString &line : lines)
            if (pattern.match(line).hasMatch())
                return true;
    return false;
}

RecordingTimeline *timelineOf(VideoPlayer &player)
{
    return player.findChild<RecordingTimeline *>(QStringLiteral("timeline"));
}

} // namespace

// Lets QTest carry the enum in a data column and QFETCH read it back. It must stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Hostility)

class tst_HostileServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void survived_data();
    void survived();

private:
    Row rowFor(Hostility hostility);

    // Shared by all rows: upstream for many of the hostile ones, and the good stream each row
    // plays afterwards.
    std::unique_ptr<ServerProcess> goodServer;
    // Started by the first row that needs sound and kept until cleanupTestCase(); null until then.
    std::unique_ptr<ServerProcess> audioServer;
};

void tst_HostileServer::initTestCase()
{
    goodServer = std::make_unique<ServerProcess>();
    QVERIFY(goodServer->isRunning());
}

void tst_HostileServer::cleanupTestCase()
{
    audioServer.reset();
    goodServer.reset();
}

// Must run after initTestCase(), whose server's port it reads. The Row holds only settings:
// survived() starts the server that faces the player.
Row tst_HostileServer::rowFor(Hostility hostility)
{
    const quint16 good = goodServer->port();
    switch (hostility) {
    case Hostility::RecordingAtClockEnd:
        // 2^63 ns counted from the start of 1900 run out at 2192-04-10T23:47:16Z, so this
        // recording begins 16 s before that.
        return ownServer({QStringLiteral("--start"), QStringLiteral("2192-04-10T23:47:00Z"),
                          QStringLiteral("--duration"), QStringLiteral("10")});
    case Hostility::DescribedRangeAtClockEnd:
        // A signed 64-bit count of nanoseconds ends at about 9223372036.85 s, so this range still
        // fits, and its row expects no complaint.
        return inFrontOf(good, withDescribedRange("npt=0-9223372035.999999999"));
    case Hostility::PlayAnsweredAtClockEnd:
        return inFrontOf(good, [](const QByteArray &request, const QByteArray &answer) {
            return HostileServer::methodOf(request) == "PLAY"
                ? HostileServer::withHeader(answer, "Range", "npt=0-9223372035.9")
                : answer;
        });
    case Hostility::DescribedRangeOverCenturies:
        return inFrontOf(good, withDescribedRange("clock=20251215T090000Z-21920410T000000Z"));
    case Hostility::RangeHoursOverflow:
        // The hours fit in a signed 64-bit number, whose limit is about 9.22e18, but not once they
        // are multiplied by 3600.
        return inFrontOf(good, withDescribedRange("npt=9000000000000000000:00:00-9000000000000000001:00:00"));
    case Hostility::RangeSecondsOverflow:
        // The seconds alone lie 807 below the signed 64-bit limit; adding the 3600 of the one hour
        // passes it.
        return inFrontOf(good, withDescribedRange("npt=0-1:00:9223372036854775000"));
    case Hostility::RangeNamingNoDate:
        // Well formed in its digits, but the month is 13.
        return inFrontOf(good, withDescribedRange("clock=20251315T090000Z-20251316T000000Z"));
    case Hostility::DigestWithoutParameters:
        return alone(aloneAnswering([](const QByteArray &request) {
            return HostileServer::answerTo(request, "401 Unauthorized", "WWW-Authenticate: Digest xxxxxxxx\r\n");
        }));
    case Hostility::OneByteASecond:
        return trickling(good);
    case Hostility::ClockRateZero:
        return inFrontOf(good, withRtpmap("H264/0"));
    case Hostility::ClockRateNegative:
        return inFrontOf(good, withRtpmap("H264/-90000"));
    case Hostility::ClockRateEmpty:
        return inFrontOf(good, withRtpmap("H264/"));
    case Hostility::AudioOnly:
        // The server is started with sound so that a media section remains once the video's is cut
        // out.
        if (!audioServer)
            audioServer = std::make_unique<ServerProcess>(QStringList{QStringLiteral("--audio")});
        return inFrontOf(audioServer->port(), describing([](QByteArray sdp) {
                             const int video = sdp.indexOf("m=video");
                             // The + 1 steps over the line break to the next section's first byte.
                             // If no section follows, indexOf() gives -1, next becomes 0, and all
                             // from the video section to the end is removed.
                             const int next = sdp.indexOf("\nm=", video) + 1;
                             return sdp.remove(video, next > video ? next - video : sdp.size() - video);
                         }));
    case Hostility::UnknownCodec:
        return inFrontOf(good, withRtpmap("VP8/90000"));
    case Hostility::VideoNotOverRtp:
        return inFrontOf(good, describing([](QByteArray sdp) {
                             return replaced(sdp, QStringLiteral("m=video (\\d+) [^ ]+"), "m=video 0 TCP/HTTP");
                         }));
    case Hostility::PicturesTooLarge:
        return withPictures(good, 16384, 16384, 0);
    case Hostility::PicturesOfNoSize:
        // Cropping takes all 16 pixels of each side, so a well-formed parameter set describes a
        // 0x0 picture.
        return withPictures(good, 16, 16, 16);
    case Hostility::GarbageAnswer:
        return alone(
            aloneAnswering([](const QByteArray &) { return QByteArray("%%%% this is no RTSP answer %%%%\r\n\r\n"); }));
    case Hostility::RedirectLoop:
        // Answers every method alike, OPTIONS included, and sends the player back to the URL it
        // has just asked for, taken from the request line's second word.
        return alone([](const QByteArray &request, const QByteArray &) {
            const QByteArray url = request.split(' ').value(1);
            return HostileServer::answerTo(request, "302 Moved Temporarily", "Location: " + url + "\r\n");
        });
    case Hostility::HugeDescription:
        return alone(aloneAnswering([](const QByteArray &request) {
            QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=huge\r\nt=0 0\r\n";
            // 4 + 58 + 2 = 64 bytes a line, so 1638400 lines make up the 100 MiB exactly.
            const QByteArray line = "a=x:" + QByteArray(58, 'x') + "\r\n";
            sdp += line.repeated(100 * 1024 * 1024 / line.size());
            return HostileServer::answerTo(request, "200 OK", "Content-Type: application/sdp\r\n", sdp);
        }));
    }
    return {};
}

// Qt Test runs survived() once for each row added here. An empty pattern means that no log line is
// waited for, not that the log must stay empty.
void tst_HostileServer::survived_data()
{
    QTest::addColumn<Hostility>("hostility");
    QTest::addColumn<bool>("plays");     // frames reach the screen
    QTest::addColumn<QString>("logged"); // a pattern of the line that says what is wrong, if anything is

    // Regular expressions, matched as such: full stops are escaped here and in the texts put in
    // for %1.
    const QString noVideo = QStringLiteral("^The stream has no video the player can show: %1\\.$");
    const QString described
        = QStringLiteral("^The server describes the range \"%1\", beyond the stream clock: taken as \"%2\"\\.$");
    QTest::newRow("recording at the stream clock's end") << Hostility::RecordingAtClockEnd << true << QString();
    QTest::newRow("described range at the clock's end") << Hostility::DescribedRangeAtClockEnd << true << QString();
    // Its frames then lie a century ahead of the stream's start: the sink waits for them.
    QTest::newRow("PLAY answered at the clock's end")
        << Hostility::PlayAnsweredAtClockEnd << false
        << QStringLiteral("^No new frame for 5 s: waiting for the server\\.$");
    QTest::newRow("described range over centuries") << Hostility::DescribedRangeOverCenturies << true << QString();
    QTest::newRow("range hours overflow")
        << Hostility::RangeHoursOverflow << true
        << QStringLiteral(
               "^The server describes the range \"npt=9000000000000000000:00:00-9000000000000000001:00:00\", "
               "beyond the stream clock: it is ignored\\.$");
    // The start is kept and the end is cut to the clock's last whole second.
    QTest::newRow("range seconds overflow")
        << Hostility::RangeSecondsOverflow << true
        << described.arg(QStringLiteral("npt=0-1:00:9223372036854775000"), QStringLiteral("npt=0-9223372036"));
    QTest::newRow("range naming no date")
        << Hostility::RangeNamingNoDate << true
        << QStringLiteral("^The server describes the range \"clock=20251315T090000Z-20251316T000000Z\", which names no "
                          "time: it is ignored\\.$");
    QTest::newRow("Digest challenge without parameters")
        << Hostility::DigestWithoutParameters << false
        << QStringLiteral("^The server's authentication challenge \"Digest xxxxxxxx\" is a Digest challenge without "
                          "parameters: it is ignored\\.$");
    // Nothing is expected in the log or on the screen: the row checks that the window isn't held
    // up, plays the good stream next and closes in time.
    QTest::newRow("one byte a second") << Hostility::OneByteASecond << false << QString();
    const QString noClockRate = noVideo.arg(QStringLiteral("its video has no usable clock rate"));
    QTest::newRow("clock rate 0") << Hostility::ClockRateZero << false << noClockRate;
    QTest::newRow("negative clock rate") << Hostility::ClockRateNegative << false << noClockRate;
    QTest::newRow("empty clock rate") << Hostility::ClockRateEmpty << false << noClockRate;
    QTest::newRow("audio only") << Hostility::AudioOnly << false
                                << noVideo.arg(QStringLiteral("it describes no video, only audio"));
    QTest::newRow("unknown codec") << Hostility::UnknownCodec << false
                                   << noVideo.arg(QStringLiteral("its video is VP8, and the player shows H\\.264 and "
                                                                 "H\\.265 only"));
    QTest::newRow("video not over RTP") << Hostility::VideoNotOverRtp << false
                                        << noVideo.arg(QStringLiteral("its video is not sent over RTP"));
    const QString undecoded = noVideo.arg(QStringLiteral("the decoder made no picture of the server's video"));
    QTest::newRow("pictures 16384x16384") << Hostility::PicturesTooLarge << false << undecoded;
    QTest::newRow("pictures 0x0") << Hostility::PicturesOfNoSize << false << undecoded;
    QTest::newRow("garbage answer") << Hostility::GarbageAnswer << false
                                    << QStringLiteral("^Error from .*Could not receive message\\. \\(Parse error\\)");
    QTest::newRow("redirect loop")
        << Hostility::RedirectLoop << false
        << QStringLiteral("^The server redirected the stream 10 times in a row: the player follows it no further\\.$");
    QTest::newRow("100 MB description") << Hostility::HugeDescription << false
                                        << noVideo.arg(QStringLiteral("it describes no stream at all"));
}

// Whatever the server sends, the window answers, says what is wrong, plays a good stream after
// Stop, and closes at once.
void tst_HostileServer::survived()
{
    QFETCH(Hostility, hostility);
    QFETCH(bool, plays);
    QFETCH(QString, logged);

    QElapsedTimer rowClock;
    rowClock.start();
    const Row row = rowFor(hostility);
    // Just one of the two is filled. Both are declared before the player, so when a failed check
    // returns early the player is destroyed first, while its server still exists.
    std::optional<ServerProcess> misbehaving;
    std::optional<HostileServer> hostile;
    if (!row.serverArguments.isEmpty()) {
        misbehaving.emplace(row.serverArguments);
        QVERIFY(misbehaving->isRunning());
    } else {
        hostile.emplace(row.misbehaviour);
    }
    const QString url = misbehaving ? misbehaving->url() : hostile->url();

    auto player = std::make_unique<VideoPlayer>();
    player->show();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    const PlayerControls controls(*player);
    setPlayerUrl(*player, url);
    // On the heap so that the guard below can end the capture before it prints. The guard is
    // declared later and so runs while the capture still exists, on whichever path the function is
    // left.
    auto log = std::make_unique<LogCapture>();
    // A failed row shows what the player said.
    const auto showLog = qScopeGuard([&log] {
        if (!QTest::currentTestFailed())
            return;
        // The lines are copied out before reset() destroys their owner.
        const QStringList lines = log->printedLines() + log->errorLines() + log->debugLines();
        log.reset();
        for (const QString &line : lines)
            std::fprintf(stderr, "    logged: %s\n", qPrintable(line));
    });
    // Started before the click, so that opening the hostile stream counts as well as playing it.
    StallMeter stalls;
    stalls.restart();

    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    QVERIFY(player->currentPipeline());
    if (plays) {
        // Counted at the video sink: ten buffers show that frames keep coming, not just a first
        // one.
        const BufferCounter frames(findElement(player->currentPipeline(), "glimagesink").get());
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, timeout);
        // Towards the recording's end, and every tick of its timeline drawn.
        QTest::mouseClick(controls.forwardButton, Qt::LeftButton);
        // repaint() draws before it returns, unlike update(), so a timeline slow to draw shows up
        // in the stall measured below.
        timelineOf(*player)->repaint();
    }
    if (!logged.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(anyLineMatches(*log, QRegularExpression(logged)), timeout);
    if (!logged.isEmpty() && !plays) {
        // The window says it too; after a failure it looks stopped.
        const QLabel *status = player->findChild<QLabel *>(QStringLiteral("statusLine"));
        QVERIFY(status);
        // Waiting for a server is no failure: playback goes on, so the button must still offer
        // pause. Within this block the name hides the meter.
        const bool stalls = logged.startsWith(QLatin1String("^No new frame"));
        const QRegularExpression said(
            stalls ? QStringLiteral("^No new frame from the server at .* for 5 s\\.$")
                   : QStringLiteral("^(The stream has no video the player can show: |The stream from |What answers at "
                                    "|The server at |Could not connect to )"));
        // The text is read anew at each try, as the status may change some time after the log line
        // appears.
        QTRY_VERIFY2_WITH_TIMEOUT(said.match(status->text()).hasMatch(), qPrintable(status->text()), timeout);
        QVERIFY(showsIcon(controls.playPauseButton, stalls ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    }
    // For a row with neither frames nor a log line to wait for, this is the one wait that lets the
    // player reach the server before the stall is read.
    if (hostile)
        QTRY_VERIFY_WITH_TIMEOUT(!hostile->methods().isEmpty(), timeout);
    // Read before Stop is clicked, so the bound covers the hostile stream and not the good one
    // played next.
    const qint64 longestStall = stalls.longestMs();
    QVERIFY2(longestStall <= windowHoldBoundMs(), qPrintable(QString::number(longestStall)));

    // The same window then plays a good stream.
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);
    setPlayerUrl(*player, goodServer->url());
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    // A position at or after the archive's start shows that the good stream really plays and that
    // nothing of the hostile one lingers.
    QTRY_VERIFY_WITH_TIMEOUT(labelPosition(controls.positionLabel) >= archiveStart, timeout);
    QTest::mouseClick(controls.stopButton, Qt::LeftButton);

    // And closes at once, the hostile stream open again.
    setPlayerUrl(*player, url);
    // The server has already recorded the first session's requests, so only a growing count shows
    // that the second has begun. Without the wait, the window might close before it had contacted
    // the server.
    const int requestsBefore = hostile ? hostile->methods().size() : 0;
    QTest::mouseClick(controls.playPauseButton, Qt::LeftButton);
    if (hostile)
        QTRY_VERIFY_WITH_TIMEOUT(hostile->methods().size() > requestsBefore, timeout);
    QElapsedTimer closing;
    closing.start();
    // Destroying the player is the close being timed. The hostile server is still alive and may be
    // in the middle of an answer, which is the hard case.
    player.reset();
    const qint64 closedAfter = closing.elapsed();
    QVERIFY2(closedAfter <= closeBoundMs, qPrintable(QString::number(closedAfter)));
    std::fprintf(stderr, "%s: longest hold %lld ms, closed in %lld ms, row took %lld ms\n", QTest::currentDataTag(),
                 longestStall, closedAfter, rowClock.elapsed());
}

// With QtWidgets included this creates a QApplication, which the player's widgets need.
QTEST_MAIN(tst_HostileServer)
#include "tst_hostileserver.moc"
