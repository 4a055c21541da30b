#include "export/clippanel.h"
#include "pipeline/streamclock.h"
#include "stallingproxy.h"
#include "usersession.h"

#include <QLabel>
#include <QtTest>

#include <csignal>
#include <optional>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 oneFrame = GST_SECOND / 30;

QPushButton *buttonOf(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

QString clipName(gint64 in, gint64 out)
{
    const auto utc = [](gint64 time) {
        return dateTimeFromStreamClock(time).toUTC().toString(QStringLiteral("yyyyMMddTHHmmss.zzz")) + QLatin1Char('Z');
    };
    return QDir::current().absoluteFilePath(QStringLiteral("clip-%1-%2.mp4").arg(utc(in), utc(out)));
}

// A file read back as a player of MP4 files reads it: its video caps and the frames' times.
struct ClipContents
{
    QString caps;
    int frames = 0;
    bool startsWithKeyFrame = false;
    GstClockTime first = GST_CLOCK_TIME_NONE;
    GstClockTime last = GST_CLOCK_TIME_NONE;
    QString error;
};

ClipContents readBack(const QString &path)
{
    ClipContents contents;
    GError *parseError = nullptr;
    const GstElementPtr pipeline(gst_parse_launch("filesrc name=file ! qtdemux ! fakesink name=sink", &parseError));
    if (parseError) {
        contents.error = QString::fromUtf8(parseError->message);
        g_error_free(parseError);
        return contents;
    }
    const GstElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    g_object_set(file.get(), "location", QFile::encodeName(path).constData(), nullptr);
    const GstElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    const GstPadPtr input(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(
        input.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *pad, GstPadProbeInfo *info, gpointer data) {
            auto &read = *static_cast<ClipContents *>(data);
            const GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (read.frames++ == 0) {
                read.startsWithKeyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                const GstCapsPtr caps(gst_pad_get_current_caps(pad));
                read.caps = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)));
            }
            const GstClockTime time = GST_BUFFER_PTS(buffer);
            if (!GST_CLOCK_TIME_IS_VALID(read.first) || time < read.first)
                read.first = time;
            if (!GST_CLOCK_TIME_IS_VALID(read.last) || time > read.last)
                read.last = time;
            return GST_PAD_PROBE_OK;
        },
        &contents, nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    const GstMessagePtr end(
        gst_bus_timed_pop_filtered(bus.get(), 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!end)
        contents.error = QStringLiteral("no end within 20 s");
    else if (GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_ERROR)
        contents.error = QStringLiteral("not read to its end");
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return contents;
}

// Marks a clip of a second from the frame on screen, as a user does.
bool markASecond(Session &session, ClipPanel *panel)
{
    session.click(panel->markInButton());
    if (!panel->markIn())
        return false;
    const gint64 in = *panel->markIn();
    if (!session.waitForPosition([&](gint64 now) { return now >= in + second; }))
        return false;
    session.click(panel->markOutButton());
    return panel->markOut().has_value();
}

// Plays, and marks a clip of a second a second into the recording.
bool playAndMarkASecond(Session &session, ClipPanel *panel)
{
    return session.open() && session.play()
        && session.waitForPosition([](gint64 now) { return now >= archiveStart + second; })
        && markASecond(session, panel);
}

// The window, playing its stream through a proxy in front of the server.
struct ProxiedSession
{
    ProxiedSession()
    {
        proxy.emplace(session.served.server.port());
        session.typeInto(session.controls.urlEdit,
                         QStringLiteral("rtsp://127.0.0.1:%1/replay/RI1_CAM-1-VIDEO-1").arg(proxy->port()));
    }

    // Outlives the session: closing its connections while an export is still taken down would be
    // a server that drops it at that moment.
    std::optional<StallingProxy> proxy;
    Session session{servedWith()};
    ClipPanel *panel = session.player.findChild<ClipPanel *>();
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
};

QString statusOf(const VideoPlayer &player)
{
    const auto *status = player.findChild<QLabel *>(QStringLiteral("statusLine"));
    return status ? status->text() : QString();
}

QStringList exportLines(const LogCapture &log)
{
    return log.debugLines().filter(QRegularExpression(QStringLiteral("export|Export")));
}

} // namespace

// Clips marked in the window and written to MP4 files, against the replay server, on each codec.
class tst_ClipExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void init();
    void cleanup();
    void exportsTheMarkedRange();
    void refusedWithoutMarksOrRecording();
    void cancelLeavesNoFile();
    void serverGoneLeavesNoFile();
    void connectionEndsMidClip();
    void fullDiskLeavesNoFile();
    void passwordFromTheDialog();

private:
    std::unique_ptr<QTemporaryDir> folder;
    QString startedIn;
};

void tst_ClipExport::initTestCase_data()
{
    addCodecRows();
}

void tst_ClipExport::init()
{
    // Clips go to the current folder.
    startedIn = QDir::currentPath();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder->path()));
}

void tst_ClipExport::cleanup()
{
    QDir::setCurrent(startedIn);
    folder.reset();
}

// Marks set with the buttons and the keys at the frames on screen, a mark out before the mark in
// swapped, then one file from the key frame at or before the mark in up to the frame at the mark
// out, as the server sends it, while the window goes on playing.
void tst_ClipExport::exportsTheMarkedRange()
{
    QFETCH_GLOBAL(QString, codec);
    Session session(servedWith());
    QVERIFY(session.open());
    QVERIFY(session.play());
    auto *panel = session.player.findChild<ClipPanel *>();
    QVERIFY(panel);
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
    QVERIFY(exportButton);
    QSignalSpy marks(panel, &ClipPanel::marksChanged);

    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 3 * second + second / 2; }));
    QTest::keyClick(&session.player, Qt::Key_O);
    QVERIFY(panel->markOut());
    const gint64 earlier = *panel->markOut();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= earlier + 3 * second / 2; }));
    session.click(panel->markInButton());
    // The earlier mark was set as the mark out, and is now the clip's start.
    QCOMPARE(marks.count(), 2);
    QVERIFY(panel->markIn() && panel->markOut());
    QCOMPARE(*panel->markIn(), earlier);
    const gint64 in = *panel->markIn();
    const gint64 out = *panel->markOut();
    QVERIFY(out > in + second);

    LogCapture log;
    StallMeter holds;
    holds.restart();
    const int playsBefore = session.requests("PLAY").size();
    const gint64 playedFrom = session.position();
    session.click(exportButton);
    QCOMPARE(exportButton->text(), QStringLiteral("Cancel export"));
    const QString path = clipName(in, out);
    QTRY_VERIFY_WITH_TIMEOUT(exportButton->text() == QLatin1String("Export clip"), userTimeout);
    const qint64 longestHold = holds.longestMs();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > playedFrom; }));

    // The key frames of the recording are a second apart, from its start.
    const gint64 keyFrame = archiveStart + (in - archiveStart) / second * second;
    const int frames = int((out - keyFrame + oneFrame / 2) / oneFrame) + 1;
    const QString length = QString::number(double(frames * oneFrame) / second, 'f', 3);
    QVERIFY2(QFile::exists(path), qPrintable(log.debugLines().join(QLatin1Char('\n'))));
    QCOMPARE(
        exportLines(log),
        QStringList(QStringLiteral("    Exported %1: %2 s, %3 bytes").arg(path, length).arg(QFileInfo(path).size())));
    QVERIFY(!QFile::exists(path + QStringLiteral(".part")));
    const ClipContents contents = readBack(path);
    QVERIFY2(contents.error.isEmpty(), qPrintable(contents.error));
    QCOMPARE(contents.caps,
             codec == QLatin1String("h265") ? QStringLiteral("video/x-h265") : QStringLiteral("video/x-h264"));
    QVERIFY(contents.startsWithKeyFrame);
    QCOMPARE(contents.frames, frames);
    QVERIFY2(std::llabs(gint64(contents.last - contents.first) - (out - keyFrame)) <= GST_MSECOND,
             qPrintable(QStringLiteral("%1 %2 %3 in %4 out %5 %6")
                            .arg(contents.first)
                            .arg(contents.last)
                            .arg(contents.frames)
                            .arg(in - archiveStart)
                            .arg(out - archiveStart)
                            .arg(exportLines(log).join(QLatin1Char(' ')))));

    // A session of its own, which asked the server for the range as fast as it can send it.
    const QStringList plays = session.requests("PLAY").mid(playsBefore).filter(QStringLiteral("Rate-Control=no"));
    QCOMPARE(plays.size(), 1);
    QVERIFY2(plays.first().contains(QStringLiteral("Range=clock=")), qPrintable(plays.first()));
    QVERIFY2(longestHold <= windowHoldBoundMs(), qPrintable(QString::number(longestHold)));
}

void tst_ClipExport::refusedWithoutMarksOrRecording()
{
    Session session(servedWith());
    auto *panel = session.player.findChild<ClipPanel *>();
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
    QVERIFY(session.open());
    LogCapture log;
    session.click(panel->markInButton());
    session.click(exportButton);
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    session.click(panel->markInButton());
    QVERIFY(panel->markIn());
    session.click(exportButton);
    // The URL cleared, as a user mends it: the stream plays on, and the marks made after it count.
    session.controls.urlEdit->setFocus();
    QTest::keyClick(session.controls.urlEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(session.controls.urlEdit, Qt::Key_Delete);
    QVERIFY(!panel->markIn());
    session.click(panel->markInButton());
    QVERIFY(session.waitForPosition([&](gint64 now) { return now >= *panel->markIn() + second; }));
    session.click(panel->markOutButton());
    session.click(exportButton);
    QCOMPARE(log.debugLines().filter(QRegularExpression(QStringLiteral("mark|Mark|export"))),
             QStringList({QStringLiteral("    No frame on screen, no mark set."),
                          QStringLiteral("    No clip to export: set its Mark in and Mark out first."),
                          QStringLiteral("    No clip to export: set its Mark in and Mark out first."),
                          QStringLiteral("    No stream to export from.")}));
    QCOMPARE(statusOf(session.player), QStringLiteral("No stream to export from."));
    QCOMPARE(exportButton->text(), QStringLiteral("Export clip"));
    QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

// Cancelled while the server holds its PLAY, the export writes nothing, and the window plays on.
void tst_ClipExport::cancelLeavesNoFile()
{
    ProxiedSession proxied;
    Session &session = proxied.session;
    StallingProxy &proxy = *proxied.proxy;
    QVERIFY(playAndMarkASecond(session, proxied.panel));

    LogCapture log;
    proxy.stopAnsweringAll();
    session.click(proxied.exportButton);
    const QString path = clipName(*proxied.panel->markIn(), *proxied.panel->markOut());
    const auto exportHeld = [&] {
        for (const StallingProxy::Request &request : proxy.requests()) {
            if (request.connection > 0 && request.method == QLatin1String("PLAY") && !request.passedOn)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(exportHeld(), userTimeout);
    QVERIFY(QFile::exists(path + QStringLiteral(".part")));
    session.click(proxied.exportButton);
    QCOMPARE(proxied.exportButton->text(), QStringLiteral("Export clip"));
    QCOMPARE(exportLines(log), QStringList(QStringLiteral("    Export of %1 cancelled; nothing was kept").arg(path)));
    QCOMPARE(statusOf(session.player), QStringLiteral("Export of %1 cancelled; nothing was kept.").arg(path));
    QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

// A server that goes away before the range is sent: the line says so, and no file is left.
void tst_ClipExport::serverGoneLeavesNoFile()
{
    Session session(servedWith());
    auto *panel = session.player.findChild<ClipPanel *>();
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
    QVERIFY(playAndMarkASecond(session, panel));
    const QString path = clipName(*panel->markIn(), *panel->markOut());

    LogCapture log;
    ::kill(pid_t(session.served.server.processId()), SIGSTOP);
    session.click(exportButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path + QStringLiteral(".part")) || exportButton->text() == "Export clip",
                             userTimeout);
    ::kill(pid_t(session.served.server.processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(exportButton->text() == QLatin1String("Export clip"), userTimeout);
    const QStringList lines = exportLines(log);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("    Could not export %1: ").arg(path))
                 && lines.first().endsWith(QLatin1String("; nothing was kept")),
             qPrintable(lines.first()));
    QCOMPARE(statusOf(session.player), lines.first().trimmed() + QLatin1Char('.'));
    QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
}

// A server that goes away while it sends the clip: the line says so, no file is left, and the
// window plays on.
void tst_ClipExport::connectionEndsMidClip()
{
    ProxiedSession proxied;
    Session &session = proxied.session;
    StallingProxy &proxy = *proxied.proxy;
    QVERIFY(playAndMarkASecond(session, proxied.panel));
    const QString path = clipName(*proxied.panel->markIn(), *proxied.panel->markOut());

    LogCapture log;
    // Less than the clip's first seconds of either codec.
    proxy.cutAfterPlay(8000);
    session.click(proxied.exportButton);
    QTRY_VERIFY_WITH_TIMEOUT(proxied.exportButton->text() == QLatin1String("Export clip"), userTimeout);
    const QStringList lines = exportLines(log);
    QCOMPARE(lines.size(), 1);
    // Cut before a whole frame of the clip came, or after some: either way, the clip ended early.
    const QRegularExpression endedEarly(
        QStringLiteral("^    Could not export %1: (the server sent no frame of the clip|the stream ended at "
                       "[-0-9T:.]+Z, before the mark out); nothing was kept$")
            .arg(QRegularExpression::escape(path)));
    QVERIFY2(endedEarly.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    QVERIFY(QDir::current().entryList(QDir::Files).isEmpty());
    QCOMPARE(proxy.connections(), 2);
    const gint64 after = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > after + second / 2; }));
}

// A disk that is full when the clip is written: the line says so, no file is left, and the window
// plays on. The partial file's name leads to /dev/full, which takes no byte.
void tst_ClipExport::fullDiskLeavesNoFile()
{
    QFETCH_GLOBAL(QString, codec);
    if (codec != QLatin1String("h264"))
        QSKIP("the file is written the same for every codec");
    Session session(servedWith());
    auto *panel = session.player.findChild<ClipPanel *>();
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
    QVERIFY(playAndMarkASecond(session, panel));
    const QString path = clipName(*panel->markIn(), *panel->markOut());
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path + QStringLiteral(".part")));

    LogCapture log;
    session.click(exportButton);
    QTRY_VERIFY_WITH_TIMEOUT(exportButton->text() == QLatin1String("Export clip"), userTimeout);
    QCOMPARE(exportLines(log),
             QStringList(
                 QStringLiteral("    Could not export %1: No space left on the resource; nothing was kept").arg(path)));
    QVERIFY(QDir::current().entryList(QDir::Files | QDir::System).isEmpty());
    const gint64 after = session.position();
    QVERIFY(session.waitForPosition([&](gint64 now) { return now > after + second / 2; }));
}

// The password typed into the dialog opens the export's own session too, and shows nowhere: not
// in the log, not in GStreamer's warnings, not in what the server was sent in the clear.
void tst_ClipExport::passwordFromTheDialog()
{
    QFETCH_GLOBAL(QString, codec);
    if (codec != QLatin1String("h264"))
        QSKIP("the login is the same for every codec");
    const QByteArray password = "Open:Sesame@7/%";
    const PasswordFile passwordFile(password);
    const GstWarnings warnings;
    const LogCapture log;
    Session session(servedWith({"--user", "viewer", "--password-file", passwordFile.fileName()}));
    auto *panel = session.player.findChild<ClipPanel *>();
    QPushButton *exportButton = buttonOf(&session.player, QStringLiteral("Export clip"));
    QVERIFY(session.open());
    session.click(session.controls.playPauseButton);
    const QPointer<QDialog> dialog = credentialsDialog(session.player);
    QVERIFY(dialog);
    const QList<QLineEdit *> fields = dialog->findChildren<QLineEdit *>();
    QCOMPARE(fields.size(), 2);
    QTest::keyClicks(fields[0], QStringLiteral("viewer"), Qt::NoModifier, 1);
    QTest::keyClicks(fields[1], QString::fromLatin1(password), Qt::NoModifier, 1);
    QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog, userTimeout);
    QVERIFY(waitUntilStarted(session.player, userTimeout));
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second; }));
    QVERIFY(markASecond(session, panel));

    const int playsBefore = session.requests("PLAY").size();
    session.click(exportButton);
    const QString path = clipName(*panel->markIn(), *panel->markOut());
    QTRY_VERIFY_WITH_TIMEOUT(exportButton->text() == QLatin1String("Export clip"), userTimeout);
    const QStringList lines = exportLines(log);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("    Exported %1: ").arg(path)), qPrintable(lines.first()));
    QVERIFY(QFile::exists(path));
    // Asked once, by the window: the export's session logged in with what was typed.
    QVERIFY(!session.player.findChild<QDialog *>());
    QCOMPARE(session.requests("PLAY").mid(playsBefore).filter(QStringLiteral("Rate-Control=no")).size(), 1);

    const QString shown = textShowingPassword(log, warnings, session.served.server, "viewer", password);
    QVERIFY2(shown.isEmpty(), qPrintable(shown));
}

QTEST_MAIN(tst_ClipExport)
#include "tst_clipexport.moc"
