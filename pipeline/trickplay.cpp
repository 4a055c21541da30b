/*
 * Passes the player's seek, speed, direction and frame mode controls on to every camera's session.
 * Each change first has the cameras leave frame stepping, then goes to the sessions one after
 * another. The ten second jumps share the general seek, as offsets relative to the current
 * position.
 */
#include "player/videoplayer.h"

#include <QDebug>

namespace {

// Signed nanoseconds, so that it can be negated for the jump back: -10000000000.
constexpr gint64 jumpLength = 10 * GST_SECOND;

} // namespace

void VideoPlayer::send_playback_speed_seek_event(gint64 offset, bool absolute)
{
    cameras.leaveSteps();
    forEachCamera([offset, absolute](PlaybackSession &camera) { camera.seek(offset, absolute); });
}

void VideoPlayer::setPlaybackSpeed(double speed)
{
    qDebug() << "[setPlaybackSpeed] speed = " << speed;
    cameras.leaveSteps();
    forEachCamera([speed](PlaybackSession &camera) { camera.setSpeed(speed); });
}

void VideoPlayer::setReversePlayback(bool isChecked)
{
    qDebug() << "[setReversePlayback] reversePlayback = " << isChecked;
    cameras.leaveSteps();
    forEachCamera([isChecked](PlaybackSession &camera) { camera.setReverse(isChecked); });
}

void VideoPlayer::seekBackward10()
{
    qDebug() << "[seekBackward10] seek called";
    send_playback_speed_seek_event(-jumpLength, false);
    qDebug() << "[seekBackward10] seek done.";
}

void VideoPlayer::seekForward10()
{
    qDebug() << "[seekForward10] seek called";
    send_playback_speed_seek_event(jumpLength, false);
}

// The name must match exactly, case included. Each of the three known names picks a single seek
// flag; with another name the flags stay 0, and the sessions still get that.
void VideoPlayer::setFrameMode(const QString &frameMode)
{
    qDebug() << "setFrameMode: " << frameMode << " selected";
    gint32 flags = 0;
    if (frameMode == QLatin1String("All")) {
        flags = GST_SEEK_FLAG_TRICKMODE;
    } else if (frameMode == QLatin1String("Intra")) {
        flags = GST_SEEK_FLAG_TRICKMODE_KEY_UNITS;
    } else if (frameMode == QLatin1String("Predicted")) {
        flags = GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED;
    } else {
        qDebug() << "setFrameMode - Don't know what was clicked";
    }
    cameras.leaveSteps();
    forEachCamera([flags](PlaybackSession &camera) { camera.setFrameMode(flags); });
}
