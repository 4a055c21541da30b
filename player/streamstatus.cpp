/*
 * Turns what happens to a stream into sentences to show. Most functions here build one sentence
 * from the values they are given and keep no state; follow connects a session's signals to them
 * and hands each result to a callback. Server names may be empty where the wording goes through
 * the helper that supplies "the server" instead.
 */
#include "player/streamstatus.h"

#include "pipeline/streamclock.h"
#include "pipeline/urlmask.h"

namespace streamstatus {

namespace {

// As the editor shows times: local, to the millisecond.
QString shown(gint64 time)
{
    return dateTimeFromStreamClock(time).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"));
}

// With no server name, the general failure reads "The stream from the server failed", followed by
// the detail.
QString at(const QString &server)
{
    return server.isEmpty() ? QStringLiteral("the server") : QStringLiteral("the server at %1").arg(server);
}

} // namespace

QString ofState(PlaybackSession::State state, const QString &server)
{
    switch (state) {
    case PlaybackSession::State::Connecting:
        return server.isEmpty() ? QStringLiteral("Connecting.") : QStringLiteral("Connecting to %1.").arg(server);
    case PlaybackSession::State::Playing:
        return QStringLiteral("Playing.");
    case PlaybackSession::State::Paused:
        return QStringLiteral("Paused.");
    case PlaybackSession::State::Stopped:
        return QStringLiteral("Stopped.");
    // These two give an empty string: ofFailure and ofEnd have the sentences for them, with the
    // cause or the direction that the state alone lacks.
    case PlaybackSession::State::Failed:
    case PlaybackSession::State::Ended:
        break;
    }
    return {};
}

QString ofFailure(const StreamFailure &failure)
{
    using Kind = StreamFailure::Kind;
    switch (failure.kind) {
    case Kind::NoUrl:
        return QStringLiteral("No stream to play: the URL is not an RTSP URL.");
    case Kind::Refused:
        return QStringLiteral("Could not connect to %1: the connection was refused.").arg(failure.server);
    case Kind::NotFound:
        return QStringLiteral("The server at %1 has no such stream (404 Not Found).").arg(failure.server);
    case Kind::NotRtsp:
        return QStringLiteral("What answers at %1 is not an RTSP server.").arg(failure.server);
    case Kind::Unauthorized:
        return QStringLiteral("The server at %1 refused the user name and password (401 Unauthorized).")
            .arg(failure.server);
    case Kind::NoVideo:
        return QStringLiteral("The stream has no video the player can show: %1.").arg(failure.detail);
    case Kind::ServerClosed:
        return QStringLiteral("The server at %1 closed the connection.").arg(failure.server);
    case Kind::Other:
        break;
    }
    // Both values go in with a single call to arg, so a "%1" inside the detail stays as it is
    // rather than being filled in.
    return QStringLiteral("The stream from %1 failed: %2.").arg(at(failure.server), failure.detail);
}

QString ofEnd(bool reverse)
{
    // Played backwards, a recording runs out at its start.
    return reverse ? QStringLiteral("Start of the recording.") : QStringLiteral("End of the recording.");
}

QString ofUnanswered(const QString &what, bool reopened)
{
    return reopened ? QStringLiteral("The server did not answer %1; a new session was opened.").arg(what)
                    : QStringLiteral("The server did not answer %1.").arg(what);
}

QString ofNoNewFrame(const QString &server)
{
    return QStringLiteral("No new frame from %1 for 5 s.").arg(at(server));
}

QString ofLive()
{
    return QStringLiteral("The stream is live: it cannot be sought, stepped, sped up or played backwards.");
}

QString ofOutside(gint64 asked, const Extent &recording)
{
    // Whatever is not before the start is called after the end, so asked must lie outside the
    // recording. For one from 100 to 200, 50 is told as before and shows the start, 250 as after
    // and shows the end.
    const bool before = asked < recording.first;
    return QStringLiteral("%1 is %2 the recording, which runs from %3 to %4: showing its %5.")
        .arg(shown(asked), before ? QStringLiteral("before") : QStringLiteral("after"), shown(recording.first),
             shown(recording.second), before ? QStringLiteral("start") : QStringLiteral("end"));
}

// The receiver is the context of each connection, so these end when it or the session is
// destroyed; what tell uses must last until then. Calling this twice for one session would tell
// everything twice.
void follow(PlaybackSession &session, QObject *receiver, const std::function<void(const QString &)> &tell)
{
    QObject::connect(&session, &PlaybackSession::failed, receiver,
                     [tell](const StreamFailure &failure) { tell(ofFailure(failure)); });
    // The direction is read when the signal arrives, so the sentence fits the playback that ended
    // and not the one at the time of connecting.
    QObject::connect(&session, &PlaybackSession::ended, receiver, [tell, &session] { tell(ofEnd(session.reverse())); });
    QObject::connect(&session, &PlaybackSession::requestUnanswered, receiver,
                     [tell](const QString &what, bool reopened) { tell(ofUnanswered(what, reopened)); });
    QObject::connect(&session, &PlaybackSession::noNewFrame, receiver,
                     [tell, &session] { tell(ofNoNewFrame(serverOf(session.url()))); });
    // Frames that come again are told as plain Playing; that sentence names no server, so an empty
    // one will do.
    QObject::connect(&session, &PlaybackSession::framesAgain, receiver,
                     [tell] { tell(ofState(PlaybackSession::State::Playing, {})); });
    QObject::connect(&session, &PlaybackSession::outsideRecording, receiver,
                     [tell](gint64 asked, const Extent &recording) { tell(ofOutside(asked, recording)); });
}

} // namespace streamstatus
