/*
 * Passes a frame step on to cameras: true for forward, false for backward.
 */
#include "player/videoplayer.h"

#include <QDebug>

void VideoPlayer::nextFrame()
{
    qDebug() << "Next frame (forward)";
    cameras.step(true);
}

void VideoPlayer::previousFrame()
{
    qDebug() << "Next frame (backward)";
    cameras.step(false);
}
