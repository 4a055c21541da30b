#pragma once

#include "engine/playbacksession.h"

#include <QString>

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

} // namespace streamstatus
