#include "player/videoplayer.h"

#include <QDebug>

void VideoPlayer::nextFrame()
{
    qDebug() << "Next frame (forward)";
    session->stepForward();
}

void VideoPlayer::previousFrame()
{
    qDebug() << "Next frame (backward)";
    session->stepBack();
}
