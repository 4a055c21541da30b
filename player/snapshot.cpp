/*
 * Saves the frame on screen of each camera as a PNG in the current folder. For each session, its
 * sample's pixels are copied into an image, and the buffer's timestamp goes into the file name.
 * Success and failure both come back as a sentence to show, so a camera without a frame does not
 * keep the others from being saved.
 */
#include "pipeline/streamclock.h"
#include "player/videoplayer.h"

#include <gst/video/video.h>

#include <QDebug>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>

namespace {

// The frame as the sink has it, at the stream's own size.
QImage imageOf(GstSample *sample)
{
    GstVideoInfo info;
    // Only RGBA gets through, as the QImage below reads a single plane of it; anything else gives
    // a null image, which the caller reports.
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGBA)
        return {};
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return {};
    // This QImage merely points into the mapped buffer, with the plane's stride as its line
    // length. The copy has memory of its own and outlives the unmap.
    const QImage image
        = QImage(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_WIDTH(&frame),
                 GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGBA8888)
              .copy();
    gst_video_frame_unmap(&frame);
    return image;
}

} // namespace

void VideoPlayer::snapshot()
{
    qDebug() << "Snapshot";
    if (cameras.cameras().size() == 1) {
        tell(saveSnapshot(*session, {}));
        return;
    }
    // With two cameras the names end in -camera1 and -camera2; a single one gets no suffix.
    for (size_t i = 0; i < cameras.cameras().size(); ++i) {
        const QString said = saveSnapshot(*cameras.cameras()[i], QStringLiteral("-camera%1").arg(i + 1));
        tell(said);
        captionOf(i)->say(said);
    }
}

QString VideoPlayer::saveSnapshot(const PlaybackSession &camera, const QString &nameSuffix)
{
    const GstSamplePtr sample = camera.sampleOnScreen();
    if (!sample) {
        qDebug() << "    No frame on screen, no snapshot taken.";
        return QStringLiteral("No frame on screen: no snapshot taken.");
    }
    // Borrowed from the sample, which has to outlive it.
    const GstBuffer *buffer = gst_sample_get_buffer(sample.get());
    const QImage image = imageOf(sample.get());
    if (image.isNull()) {
        qDebug() << "    The frame on screen could not be read, no snapshot taken.";
        return QStringLiteral("The frame on screen could not be read: no snapshot taken.");
    }
    // Frames carry their wall-clock time, in the stream clock, as timestamps.
    const QString name
        = QStringLiteral("snapshot-%1%2.png").arg(fileNameTime(gint64(GST_BUFFER_PTS(buffer))), nameSuffix);
    const QString path = QFileInfo(name).absoluteFilePath();
    // Written aside and renamed into place: a failed write leaves nothing behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        qDebug().noquote() << "    Could not save the snapshot to" << path + ':' << file.errorString();
        return QStringLiteral("Could not save the snapshot to %1: %2.").arg(path, file.errorString());
    }
    qDebug().noquote() << "    Saved" << path;
    return QStringLiteral("Snapshot saved to %1 (%2 bytes).").arg(path).arg(QFileInfo(path).size());
}
