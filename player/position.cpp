#include "player/videoplayer.h"

#include "pipeline/streamclock.h"
#include "timeline/recordingtimeline.h"

#include <QDebug>
#include <QLabel>

void VideoPlayer::updatePosition()
{
    forEachCamera([](PlaybackSession &camera) { camera.watchFrames(); });
    cameras.drawInStep();
    if (!isPlaying())
        return;

    const std::optional<gint64> position = viewInstant();
    if (!position)
        return;

    showPosition(*position);
}

void VideoPlayer::showPosition(gint64 position)
{
    firstCaption->showInstant(position);
    for (const std::unique_ptr<CameraTile> &camera : moreCameras)
        camera->caption->showInstant(position);
    positionLabel->setText(QStringLiteral("Position: ") + QString::number(position, 10));
    timeline->setPosition(position);
    // Leave the editor alone while the user is typing into it.
    if (!positionEdit->hasFocus())
        positionEdit->setDateTime(dateTimeFromStreamClock(position));
}

void VideoPlayer::seekToPosition()
{
    // Focus that merely left the editor asks for nothing: its time is the one it showed on entry.
    if (sender() == positionEdit && !positionEdit->takeSeekWanted())
        return;
    const QDateTime dateTime = positionEdit->dateTime();
    qDebug() << "w00t, position edited to" << dateTime;

    const std::optional<gint64> target = streamClockFromDateTime(dateTime);
    if (!target) {
        qDebug() << "      position beyond the stream clock, not seeking";
        return;
    }
    qDebug() << "      seeking to position " << *target;
    send_playback_speed_seek_event(*target, true);
}
