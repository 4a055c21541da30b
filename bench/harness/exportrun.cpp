/*
 * Times the writing of one archive range to an MP4 file in two ways, run after run: through
 * ClipExport, and through a bare GStreamer chain that serves as the floor. Both start their clock
 * before building anything and hand back a time and a file size. exportRuns gathers these into
 * parallel JSON arrays, in which a time of -1 marks a run that gave no result.
 */
#include "exportrun.h"

#include "export/clipexport.h"
#include "pipeline/gsthandles.h"
#include "usersession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr gint64 second = GST_SECOND;
// Past the first key frames, as a user's clip would be.
constexpr gint64 clipStart = archiveStart + 5 * second;

struct Timed
{
    // Stays at -1 unless the run succeeds, so a failure cannot be read as a very fast run.
    double ms = -1;
    qint64 bytes = 0;
};

Timed exportOnce(const QString &url, int clipSeconds, const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    ClipExport clip(ClipSource{url, std::nullopt, false}, clipStart, clipStart + clipSeconds * second, path);
    QEventLoop loop;
    QObject::connect(&clip, &ClipExport::ended, &loop, &QEventLoop::quit);
    loop.exec();
    Timed timed;
    // The end signal alone is not taken as success: the time and size are filled in only if a file
    // is there.
    if (QFile::exists(path)) {
        timed.ms = double(clock.nsecsElapsed()) / 1e6;
        timed.bytes = QFileInfo(path).size();
    }
    // Taken down on its own thread; the next run waits for it, as a user's next export need not.
    while (!clip.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The next run writes to the same path, and a leftover file would pass the existence check
    // above.
    QFile::remove(path);
    return timed;
}

// The same range through rtspsrc, the depayloader, the parser, mp4mux and filesink alone, ended by
// the server's end of range.
Timed floorOnce(const QString &url, int clipSeconds, const QString &path)
{
    const QString description
        = QStringLiteral("rtspsrc name=source location=%1 onvif-mode=true onvif-rate-control=false "
                         "protocols=tcp buffer-mode=none ! rtponvifparse ! rtph264depay ! h264parse "
                         "! mp4mux ! filesink location=%2")
              .arg(url, path);
    QElapsedTimer clock;
    clock.start();
    GError *error = nullptr;
    const GstElementPtr pipeline(gst_parse_launch(description.toUtf8().constData(), &error));
    if (error) {
        std::fprintf(stderr, "export floor: %s\n", error->message);
        g_error_free(error);
        return {};
    }
    // The parsed pipeline comes with a floating reference; sinking it makes the pointer above its
    // real owner.
    gst_object_ref_sink(pipeline.get());
    const GstElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    // Kept by the source until it has opened the stream, and asked for with its first PLAY.
    gst_element_send_event(source.get(),
                           gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, clipStart,
                                              GST_SEEK_TYPE_SET, clipStart + clipSeconds * second));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    const GstMessagePtr end(
        gst_bus_timed_pop_filtered(bus.get(), 60 * second, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    Timed timed;
    // After 60 s without a message end is null; that and an error both leave ms at -1, while bytes
    // still reports what was written.
    if (end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS)
        timed.ms = double(clock.nsecsElapsed()) / 1e6;
    // Going to NULL makes filesink close the file, so the size is read afterwards.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    timed.bytes = QFileInfo(path).size();
    QFile::remove(path);
    return timed;
}

} // namespace

QJsonObject exportRuns(const QString &url, int runs, int clipSeconds)
{
    const QTemporaryDir folder;
    QJsonArray exportMs, exportBytes, floorMs, floorBytes;
    // Each pass appends one entry to all four arrays, so equal indexes belong to the same run.
    for (int run = 0; run < runs; ++run) {
        const Timed clip = exportOnce(url, clipSeconds, folder.filePath(QStringLiteral("clip.mp4")));
        exportMs.append(clip.ms);
        exportBytes.append(clip.bytes);
        const Timed floor = floorOnce(url, clipSeconds, folder.filePath(QStringLiteral("floor.mp4")));
        floorMs.append(floor.ms);
        floorBytes.append(floor.bytes);
        std::fprintf(stderr, "export run %d: %.1f ms, floor %.1f ms\n", run + 1, clip.ms, floor.ms);
    }
    return QJsonObject{{"clip_seconds", clipSeconds},
                       {"export_ms", exportMs},
                       {"export_bytes", exportBytes},
                       {"floor_ms", floorMs},
                       {"floor_bytes", floorBytes}};
}
