#include "player/videoplayer.h"

#include "player/streamclock.h"

#include <QDateTimeEdit>
#include <QDebug>
#include <QLabel>

void VideoPlayer::updatePosition()
{
    if (!playing)
        return;

    gint64 position = 0;
    if (!gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, &position))
        return;

    positionLabel->setText(QStringLiteral("Position: ") + QString::number(position, 10));
    // Leave the editor alone while the user is typing into it.
    if (!positionEdit->hasFocus())
        positionEdit->setDateTime(dateTimeFromStreamClock(position));
}

void VideoPlayer::seekToPosition()
{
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
