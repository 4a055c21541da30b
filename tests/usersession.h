#pragma once

#include "testsupport.h"

#include <QCheckBox>
#include <QStringList>
#include <QTemporaryFile>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QComboBox;
class QDialog;
class QLabel;

constexpr int userTimeout = 30000;
// The server's generated recording begins at 2025-12-15 09:00:00 UTC.
constexpr gint64 archiveStart = G_GINT64_CONSTANT(3974778000) * GST_SECOND;

gint64 labelPosition(const QLabel *label);
// Picks a frame mode from the box's list, as a user does.
void chooseFrameMode(QComboBox *box, const QString &mode);
QImage grab(QWidget *widget);
// The dialog that asks for a password, once it shows; null if it does not within userTimeout.
QDialog *credentialsDialog(VideoPlayer &player);

// A file holding a server's password, as replay-server's --password-file reads it.
class PasswordFile
{
public:
    explicit PasswordFile(const QByteArray &password);
    QString fileName() const { return file.fileName(); }

private:
    QTemporaryFile file;
};

// GStreamer's own log at warning level and above, as a user running with GST_DEBUG=2 sees it.
class GstWarnings
{
public:
    GstWarnings();
    ~GstWarnings();
    GstWarnings(const GstWarnings &) = delete;
    GstWarnings &operator=(const GstWarnings &) = delete;

    QString text() const;

private:
    static void onLog(GstDebugCategory *, GstDebugLevel, const gchar *, const gchar *, gint, GObject *,
                      GstDebugMessage *message, gpointer data);

    mutable QMutex mutex;
    QString logged;
};

// The first line the user or the server's log could see that holds the password in a form it
// travels in (as typed, percent-encoded in a URL, in a Basic header); empty if none does.
QString textShowingPassword(const LogCapture &log, const GstWarnings &warnings, ServerProcess &server,
                            const QString &user, const QByteArray &password);

// Frames through an element's pad since the last flush: timestamp and whether they depend on others.
class FrameLog
{
public:
    struct Frame
    {
        GstClockTime pts;
        bool delta;
        // µs, monotonic. At a sink a frame comes once the one before is drawn, so a wait for the
        // clock shows as the time between two.
        gint64 arrived;
    };

    FrameLog(GstElement *element, const char *padName);
    ~FrameLog();
    std::vector<Frame> taken();
    int count() { return int(taken().size()); }
    void clear();

private:
    struct Log
    {
        QMutex mutex;
        std::vector<Frame> frames;
    };
    GstPadPtr pad;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    gulong probeId;
};

// The window, driven as a user does, against the replay server.
struct Session
{
    explicit Session(const QStringList &serverArguments = {QStringLiteral("--duration"), QStringLiteral("60")});

    ServedPlayer served;
    VideoPlayer &player = served.player;
    PlayerControls controls{player};

    bool open();
    void click(QAbstractButton *button);
    // A check box takes clicks on its box and label only, which the middle of a wide one misses.
    void toggle(QCheckBox *box);
    gint64 position() const { return labelPosition(controls.positionLabel); }
    // Plays and waits until the stream has started and shows a position on the recording's timeline.
    bool play();
    bool waitForPosition(const std::function<bool(gint64)> &condition);
    QStringList requests(const QString &method);
    // Waits for a PAUSE beyond the given count with no PLAY after it. A seek while playing sends a
    // PAUSE of its own, followed by a PLAY.
    bool waitForServerPaused(int pausesBefore);
    // Clicks pause and waits until the server has been paused.
    bool pause();
    void typeInto(QWidget *field, const QString &text);
    // Types a date and time into the position field as a user does, one separator only, then Return.
    void typeDateTime(gint64 streamClock);
    void chooseFrameMode(const QString &mode);
    GstElementPtr element(const char *factory);
    std::unique_ptr<FrameMeter> meter();
};

// The replay server's arguments for a 60 s recording in this row's codec (see addCodecRows), then
// any more.
QStringList servedWith(const QStringList &more = {});

// Stream time per wall-clock time over at least the given stream span, with every sample checked
// against the one before (a jump back shows as a sample going the wrong way).
struct RateSample
{
    double rate = 0;
    bool monotonic = true;
    bool reached = false;
};
RateSample measureRate(Session &session, gint64 span, int direction);

// An MP4 as cameras record: 1280x720, 30 frames/s, a key frame every second, no B-frames; or
// another size and frame rate.
bool encodePlainArchive(const QString &path, int seconds, int framesPerSecond = 30, QSize size = {1280, 720});
