/*
 * Drives the player window with synthetic clicks and keys, then reads the outcome from its labels,
 * the replay server's list of requests, and GStreamer's pads and log. A Session ties a served
 * player to its controls: open() comes first, since keys need an active window, then play() brings
 * a position to the label, which the later waits and measureRate() read through position(). The
 * waits run the event loop, so the window goes on working meanwhile. GstWarnings and FrameLog are
 * filled from GStreamer's threads, so each guards its data with a mutex.
 */
#include "usersession.h"

#include "pipeline/streamclock.h"

#include <QtWidgets>

gint64 labelPosition(const QLabel *label)
{
    const QString prefix = QStringLiteral("Position: ");
    // Any other text gives -1, which lies before archiveStart, so play() goes on waiting. The
    // prefix followed by something that is not a number gives 0, with the same effect.
    return label->text().startsWith(prefix) ? label->text().mid(prefix.size()).toLongLong() : -1;
}

QImage grab(QWidget *widget)
{
    // Reads the pixels from the screen instead of asking the widget to paint itself, so that video
    // a sink draws into the native window is in the picture too.
    return QGuiApplication::primaryScreen()->grabWindow(widget->winId()).toImage();
}

QDialog *credentialsDialog(VideoPlayer &player)
{
    QDialog *dialog = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            // Looked up anew on each round, as the dialog may not exist yet when the wait begins.
            dialog = player.findChild<QDialog *>();
            return dialog && dialog->isVisible();
        },
        userTimeout);
    return shown ? dialog : nullptr;
}

PasswordFile::PasswordFile(const QByteArray &password)
{
    if (file.open()) {
        file.write(password);
        // The file stays open as long as this object, so without the flush the password could
        // still sit in the buffer when another process reads the file.
        file.flush();
    }
}

QString textShowingPassword(const LogCapture &log, const GstWarnings &warnings, ServerProcess &server,
                            const QString &user, const QByteArray &password)
{
    // For user "u" and password "p:1" these are "p:1", "p%3A1" and "dTpwOjE=", the last being the
    // Base64 of "u:p:1".
    const QStringList secrets{QString::fromLatin1(password), QString::fromLatin1(QUrl::toPercentEncoding(password)),
                              QString::fromLatin1((user.toUtf8() + ':' + password).toBase64())};
    // The warnings and the requests go in as one joined text each, so a match there returns the
    // whole of that text.
    const QStringList everything = log.debugLines() + log.printedLines() + log.errorLines()
        + QStringList{warnings.text(), server.requests().join(QLatin1Char('\n'))};
    for (const QString &text : everything) {
        for (const QString &secret : secrets) {
            if (text.contains(secret))
                return text;
        }
    }
    return {};
}

GstWarnings::GstWarnings()
{
    gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    gst_debug_add_log_function(&GstWarnings::onLog, this, nullptr);
}

GstWarnings::~GstWarnings()
{
    // The callback has to go before the mutex and the text it writes to are destroyed.
    gst_debug_remove_log_function_by_data(this);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
}

QString GstWarnings::text() const
{
    QMutexLocker lock(&mutex);
    return logged;
}

void GstWarnings::onLog(GstDebugCategory *, GstDebugLevel, const gchar *, const gchar *, gint, GObject *,
                        GstDebugMessage *message, gpointer data)
{
    // Runs on whichever thread logs the message, hence the lock that text() takes as well.
    auto *self = static_cast<GstWarnings *>(data);
    QMutexLocker lock(&self->mutex);
    self->logged += QString::fromUtf8(gst_debug_message_get(message)) + QLatin1Char('\n');
}

FrameLog::FrameLog(GstElement *element, const char *padName)
    : pad(gst_element_get_static_pad(element, padName))
{
    // Flush events reach only a probe that asks for them by this type.
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    // The probe holds its own share of the log, so a callback still running on a streaming thread
    // while the FrameLog is destroyed has valid memory to write to.
    probeId = addProbe(pad.get(), types, [log = log](GstPadProbeInfo *info) {
        QMutexLocker lock(&log->mutex);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            log->frames.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                                   g_get_monotonic_time()});
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            // A flushing seek sends a start and a stop. Clearing at the stop drops the frames from
            // before the seek and keeps those that follow it.
            log->frames.clear();
        }
        return GST_PAD_PROBE_OK;
    });
}

FrameLog::~FrameLog()
{
    gst_pad_remove_probe(pad.get(), probeId);
}

std::vector<FrameLog::Frame> FrameLog::taken()
{
    QMutexLocker lock(&log->mutex);
    // A copy made under the lock, so the caller can read it while frames still arrive. The log
    // itself keeps its frames until clear() or a flush.
    return log->frames;
}

void FrameLog::clear()
{
    QMutexLocker lock(&log->mutex);
    log->frames.clear();
}

Session::Session(const QStringList &serverArguments)
    : served(serverArguments)
{
}

bool Session::open()
{
    if (!served.server.isRunning())
        return false;
    player.activateWindow();
    return QTest::qWaitForWindowActive(&player);
}

void Session::click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

void Session::toggle(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    // The style knows where it draws the box, so the click lands there whatever the widget's width
    // or layout direction.
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

bool Session::play()
{
    // pause() clicks this same button, so play() must be called while the player is not playing.
    click(controls.playPauseButton);
    return waitUntilStarted(player, userTimeout)
        && QTest::qWaitFor([this] { return position() >= archiveStart; }, userTimeout);
}

bool Session::waitForPosition(const std::function<bool(gint64)> &condition)
{
    if (QTest::qWaitFor([&] { return condition(position()); }, userTimeout))
        return true;
    const QStringList sent
        = served.server.requests().filter(QRegularExpression(QStringLiteral("^request (PLAY|PAUSE) ")));
    qInfo("The position stood at %.3f s of the recording; the last requests: %s",
          double(position() - archiveStart) / GST_SECOND,
          qPrintable(sent.mid(sent.size() - 4).join(QStringLiteral(" | "))));
    return false;
}

QStringList Session::requests(const QString &method)
{
    // The space after the method keeps it from matching a longer method that begins the same way.
    return served.server.requests().filter("request " + method + ' ');
}

bool Session::waitForServerPaused(int pausesBefore)
{
    static const QRegularExpression playOrPause(QStringLiteral("^request (PLAY|PAUSE) "));
    const bool paused = QTest::qWaitFor(
        [&] {
            // With pausesBefore at 1, a seek's PAUSE and PLAY raise the count to 2 but leave PLAY
            // last, so the wait goes on until another PAUSE comes. last() is reached only once the
            // count has shown that the list is not empty.
            const QStringList sent = served.server.requests().filter(playOrPause);
            return sent.filter(QStringLiteral("request PAUSE ")).size() > pausesBefore
                && sent.last().startsWith(QLatin1String("request PAUSE "));
        },
        userTimeout);
    // What the server heard instead.
    if (!paused) {
        const QStringList sent = served.server.requests().filter(playOrPause);
        qWarning().noquote() << "PAUSE requests before:" << pausesBefore << "; the last PLAY and PAUSE requests:\n"
                             << sent.mid(std::max(0, int(sent.size()) - 6)).join(QLatin1Char('\n'));
    }
    return paused;
}

bool Session::pause()
{
    // Counted before the click: a PAUSE logged before the count would be included in it, and the
    // wait would then run out.
    const int pausesBefore = requests("PAUSE").size();
    click(controls.playPauseButton);
    return waitForServerPaused(pausesBefore);
}

void Session::typeInto(QWidget *field, const QString &text)
{
    field->setFocus();
    // Selects the old text, so that the typed text replaces it.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// 15 December 2025, 09:00:00.000 is typed as "15/122025090000000".
void Session::typeDateTime(gint64 streamClock)
{
    // With the whole field selected, a complete section moves on by itself.
    typeInto(controls.positionEdit,
             dateTimeFromStreamClock(streamClock).toString(QStringLiteral("dd/MMyyyyHHmmsszzz")));
}

void chooseFrameMode(QComboBox *box, const QString &mode)
{
    box->showPopup();
    QAbstractItemView *list = box->view();
    // This only highlights the row; Return in the open list is what makes the choice.
    list->setCurrentIndex(list->model()->index(box->findText(mode), 0));
    QTest::keyClick(list, Qt::Key_Return);
}

void Session::chooseFrameMode(const QString &mode)
{
    ::chooseFrameMode(controls.frameModeBox, mode);
}

QStringList servedWith(const QStringList &more)
{
    // Works only inside a test function whose global data has a "codec" column.
    QFETCH_GLOBAL(QString, codec);
    return QStringList{QStringLiteral("--duration"), QStringLiteral("60"), QStringLiteral("--video-codec"), codec}
    + more;
}

GstElementPtr Session::element(const char *factory)
{
    return findElement(player.currentPipeline(), factory);
}

std::unique_ptr<FrameMeter> Session::meter()
{
    return std::make_unique<FrameMeter>(player.currentPipeline(), element("glimagesink").get());
}

RateSample measureRate(Session &session, gint64 span, int direction)
{
    RateSample sample;
    QElapsedTimer clock;
    const gint64 first = session.position();
    gint64 last = first;
    clock.start();
    sample.reached = QTest::qWaitFor(
        [&] {
            const gint64 now = session.position();
            // The direction, 1 or -1, turns the difference so that one comparison serves both
            // ways. An unchanged position is no step back.
            if ((now - last) * direction < 0)
                sample.monotonic = false;
            last = now;
            return (now - first) * direction >= span;
        },
        userTimeout);
    // Both are nanoseconds, and the sign follows the movement: from 20 s to 10 s in 5 s of wall
    // time gives -2. After a timeout the rate covers whatever was travelled, with reached left
    // false.
    sample.rate = double(last - first) / double(clock.nsecsElapsed());
    return sample;
}

bool encodePlainArchive(const QString &path, int seconds, int framesPerSecond, QSize size)
{
    gst_init(nullptr, nullptr);
    // Each arg() fills the lowest number left, so the calls follow the numbers, not the places in
    // the text. Ten seconds at 30 frames/s make 300 buffers with a key frame every 30; scenecut=0
    // keeps x264 from adding others.
    const QString description
        = QStringLiteral(
              "videotestsrc pattern=ball num-buffers=%1 ! video/x-raw,format=I420,width=%3,height=%4,framerate=%5/1"
              " ! timeoverlay ! x264enc speed-preset=ultrafast bframes=0 key-int-max=%5 option-string=scenecut=0"
              " ! mp4mux ! filesink location=%2")
              .arg(seconds * framesPerSecond)
              .arg(path)
              .arg(size.width())
              .arg(size.height())
              .arg(framesPerSecond);
    GError *error = nullptr;
    const GstElementPtr encoder(gst_parse_launch(description.toUtf8().constData(), &error));
    if (error) {
        g_error_free(error);
        return false;
    }
    gst_element_set_state(encoder.get(), GST_STATE_PLAYING);
    const GstBusPtr bus(gst_element_get_bus(encoder.get()));
    // mp4mux writes its index when the stream ends, so the file is complete only after EOS. Null
    // after 120 s counts as a failure.
    GstMessage *done
        = gst_bus_timed_pop_filtered(bus.get(), 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool finished = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done)
        gst_message_unref(done);
    // A pipeline must be back in the NULL state before its last reference goes; this also closes
    // the file.
    gst_element_set_state(encoder.get(), GST_STATE_NULL);
    return finished;
}
