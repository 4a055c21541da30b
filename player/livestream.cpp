/*
 * Logs and reports a refusal only when a pipeline exists and is live.
 */
#include "player/videoplayer.h"

#include <QDebug>

bool VideoPlayer::refusedOnLive()
{
    if (!pipeline || !transport.isLive())
        return false;
    qDebug() << "    The stream is live: it cannot be sought, stepped, sped up or played backwards.";
    return true;
}
