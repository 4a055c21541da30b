#include "engine/playbacksession.h"

#include "pipeline/pipelinethread.h"
#include "pipeline/streamclock.h"

#include <QDebug>

void PlaybackSession::seek(gint64 offset, bool absolute)
{
    if (!pipeline || refusedOnLive())
        return;
    qDebug() << "[send_playback_speed_seek_event] Entering function";
    if (absolute && !transport.reverse() && recording && offset >= recording->second) {
        // Played forward from its end, a recording shows nothing: its last frame stands, paused.
        steps.lastBefore(recording->second);
        emit outsideRecording(offset, *recording);
        return;
    }
    const std::optional<gint64> from = absolute ? std::optional<gint64>(0) : position();
    if (!from)
        g_printerr("Unable to retrieve current positio, using 0 for seek_start_position.\n");
    const Transport::Intent intent = absolute ? Transport::Intent::Target
        : offset != 0                         ? Transport::Intent::Jump
                                              : Transport::Intent::Rate;
    const Transport::Composed composed = transport.compose(intent, absolute ? withinRecording(offset) : offset, from);
    if (composed.request.rate > 0)
        qDebug() << "Playing forward: speed=" << composed.request.rate;
    else
        qDebug() << "Playing backwards: speed=" << composed.request.rate;
    if (intent != Transport::Intent::Rate && composed.landing && !framesMove()) {
        // Paused, or at speed 0, a paused stream sends no frame for a seek: its frame is shown as
        // a step's, and play goes on from there.
        restartAtPlay = false;
        steps.goTo(*composed.landing);
    } else if (!composed.repeated) {
        if (intent != Transport::Intent::Rate)
            restartAtPlay = false;
        send(composed);
    }
    qDebug() << "[send_playback_speed_seek_event] Done.";
}

void PlaybackSession::setSpeed(double speed)
{
    transport.setSpeed(speed);
    if (playing && !transport.isLive() && (speed == 0) != stillAtZero) {
        // To 0 the picture holds, as paused; from 0 the stream plays on from it.
        seek(0, false);
        stillAtZero = speed == 0;
        if (stillAtZero) {
            transport.hold();
            changeState(GST_STATE_PAUSED);
        } else {
            playOn();
        }
        return;
    }
    seek(0, false);
}

void PlaybackSession::setReverse(bool reverse)
{
    transport.setReverse(reverse);
    seek(0, false);
}

void PlaybackSession::setFrameMode(gint32 flags)
{
    transport.setFrameModeFlags(flags);
    if (transport.reverse()) {
        qDebug() << "TODO: handle frame mode when playing backwards";
        return;
    }
    if (!sink || refusedOnLive())
        return;
    send(transport.compose(Transport::Intent::FrameMode, 0, position()));
}

bool PlaybackSession::send(const Transport::Composed &composed)
{
    const SeekRequest &request = composed.request;
    if (!Transport::validRate(request.rate))
        return false;
    const guint64 number = transport.seekTo(composed.landing);
    // Until the stream plays, seeks wait, and the first seek then carries what they asked for.
    if (transport.waitingForPlay())
        return false;
    steps.noteSeek(request.rate, request.flags);
    transport.sent(number, composed);
    const std::string what
        = composed.landing ? "the seek to " + describeStreamClock(*composed.landing) : std::string("the seek");
    pipelineThread->postSeek(what,
                             [videoSink = sink, request, progress = transport.progress(), number](GstElement *running) {
                                 seekThroughSink(running, videoSink, request);
                                 // The seek has flushed the stream on its way: frames from now on are from it.
                                 progress->sent = number;
                             });
    return true;
}
