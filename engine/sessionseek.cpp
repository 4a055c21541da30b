#include "engine/playbacksession.h"

#include "pipeline/pipelinethread.h"
#include "pipeline/streamclock.h"

#include <QDebug>

void PlaybackSession::seek(gint64 offset, bool absolute)
{
    if (!pipeline || refusedOnLive())
        return;
    qDebug() << "[send_playback_speed_seek_event] Entering function";
    const std::optional<gint64> from = absolute ? std::optional<gint64>(0) : position();
    if (!from)
        g_printerr("Unable to retrieve current positio, using 0 for seek_start_position.\n");
    const Transport::Intent intent = absolute ? Transport::Intent::Target
        : offset != 0                         ? Transport::Intent::Jump
                                              : Transport::Intent::Rate;
    const Transport::Composed composed = transport.compose(intent, offset, from);
    if (composed.request.rate > 0)
        qDebug() << "Playing forward: speed=" << composed.request.rate;
    else
        qDebug() << "Playing backwards: speed=" << composed.request.rate;
    if (!composed.repeated)
        send(composed);
    qDebug() << "[send_playback_speed_seek_event] Done.";
}

void PlaybackSession::setSpeed(double speed)
{
    transport.setSpeed(speed);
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
