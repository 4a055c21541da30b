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
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGBA)
        return {};
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return {};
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
    const GstSamplePtr sample = session->sampleOnScreen();
    if (!sample) {
        qDebug() << "    No frame on screen, no snapshot taken.";
        tell(QStringLiteral("No frame on screen: no snapshot taken."));
        return;
    }
    const GstBuffer *buffer = gst_sample_get_buffer(sample.get());
    const QImage image = imageOf(sample.get());
    if (image.isNull()) {
        qDebug() << "    The frame on screen could not be read, no snapshot taken.";
        tell(QStringLiteral("The frame on screen could not be read: no snapshot taken."));
        return;
    }
    // Frames carry their wall-clock time, in the stream clock, as timestamps.
    const QString name = QStringLiteral("snapshot-%1.png").arg(fileNameTime(gint64(GST_BUFFER_PTS(buffer))));
    const QString path = QFileInfo(name).absoluteFilePath();
    // Written aside and renamed into place: a failed write leaves nothing behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        qDebug().noquote() << "    Could not save the snapshot to" << path + ':' << file.errorString();
        tell(QStringLiteral("Could not save the snapshot to %1: %2.").arg(path, file.errorString()));
        return;
    }
    qDebug().noquote() << "    Saved" << path;
    tell(QStringLiteral("Snapshot saved to %1 (%2 bytes).").arg(path).arg(QFileInfo(path).size()));
}
