#pragma once

#include "engine/playbacksession.h"

#include <QString>

#include <functional>

// What the status line says of the stream: facts, in words, and never a password.
namespace streamstatus {

QString ofState(PlaybackSession::State state, const QString &server);
QString ofFailure(const StreamFailure &failure);
QString ofEnd(bool reverse);
QString ofUnanswered(const QString &what, bool reopened);
QString ofNoNewFrame(const QString &server);
QString ofLive();
// A time asked for outside the recording, which runs over recording.
QString ofOutside(gint64 asked, const Extent &recording);

// Tells what the session's signals say of its stream, but for its state and a live stream's
// refusals: a failure, the end, a request left unanswered, frames that stop and come again, a
// time outside the recording. The connections go with receiver.
void follow(PlaybackSession &session, QObject *receiver, const std::function<void(const QString &)> &tell);

} // namespace streamstatus
