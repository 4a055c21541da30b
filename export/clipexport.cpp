#include "export/clipexport.h"

#include "pipeline/descriptioncheck.h"
#include "pipeline/pipelinethread.h"
#include "pipeline/rangeend.h"
#include "pipeline/serverbye.h"
#include "pipeline/streamclock.h"
#include "pipeline/videocodec.h"

#include <gst/rtsp/gstrtsptransport.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <vector>

// What the streaming threads learn of the clip as its frames pass.
struct ExportedFrames
{
    GstElement *pipeline; // held by the export, which outlives its streaming threads
    GstElement *muxer;
    gint64 to;
    std::atomic<bool> linked{false};
    std::atomic<int> arrived{0}; // frames from the server, in the clip or not
    // On the streaming thread: the frames written so far, and their presentation times not yet
    // given as a decoding time.
    bool ended = false;
    int kept = 0;
    std::priority_queue<gint64, std::vector<gint64>, std::greater<gint64>> unusedTimes;
    std::atomic<gint64> first{-1};   // the key frame the clip starts with
    std::atomic<gint64> latest{-1};  // the latest frame written, in display order
    std::atomic<gint64> frameGap{0}; // the narrowest step between frames seen
};

namespace {

// A frame this long without a new one and the server has stalled.
constexpr qint64 stallMs = 10000;
// A server may end a range at the last whole group of frames before its end, so the range asked
// for runs this far beyond the mark out, and the frames after it are left out.
constexpr gint64 rangeBeyond = 2 * GST_SECOND;

void postError(GstElement *pipeline, GQuark domain, gint code, const QString &text)
{
    GError *error = g_error_new_literal(domain, code, text.toUtf8().constData());
    gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error, nullptr));
    g_error_free(error);
}

// Only the video is set up: the clip has no other track.
gboolean selectVideo(GstElement *, guint, GstCaps *caps, gpointer)
{
    return isVideo(gst_caps_get_structure(caps, 0));
}

// RTP carries presentation times only, and a file needs decoding times too, rising and each at or
// before its frame's presentation. A frame is decoded at most this many frames before it is shown.
constexpr int reorderDepth = 2;

// The frames in decoding order take the presentation times in their display order, reorderDepth
// frames late: the time of the frame shown reorderDepth frames before. With the depth bounded, that
// frame has come by then.
void setDecodingTime(ExportedFrames &frames, GstBuffer *buffer, gint64 time)
{
    frames.unusedTimes.push(time);
    gint64 decoding = 0;
    if (frames.kept < reorderDepth) {
        decoding = time - (reorderDepth - frames.kept) * (GST_SECOND / 30);
    } else {
        decoding = frames.unusedTimes.top();
        frames.unusedTimes.pop();
    }
    ++frames.kept;
    GST_BUFFER_DTS(buffer) = GstClockTime(std::max<gint64>(decoding, 0));
}

// Frames from the key frame the clip starts with up to the mark out, in the order the muxer takes
// them. A key frame after the mark out ends the clip: every frame shown before it has come.
GstPadProbeReturn keepClipFrames(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto &frames = *static_cast<ExportedFrames *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    ++frames.arrived;
    if (frames.ended || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_DROP;
    const gint64 time = gint64(GST_BUFFER_PTS(buffer));
    if (time > frames.to) {
        if (frames.first >= 0 && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
            frames.ended = true;
            gst_pad_push_event(pad, gst_event_new_eos());
        }
        return GST_PAD_PROBE_DROP;
    }
    if (frames.first < 0) {
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
            return GST_PAD_PROBE_DROP;
        frames.first = time;
    } else if (time < frames.first) {
        return GST_PAD_PROBE_DROP;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    setDecodingTime(frames, buffer, time);
    const gint64 latest = frames.latest;
    if (latest >= 0 && time != latest) {
        const gint64 gap = std::llabs(time - latest);
        if (frames.frameGap == 0 || gap < frames.frameGap)
            frames.frameGap = gap;
    }
    if (time > latest)
        frames.latest = time;
    return GST_PAD_PROBE_OK;
}

void linkVideo(GstElement *, GstPad *pad, gpointer data)
{
    auto &frames = *static_cast<ExportedFrames *>(data);
    const GstCapsPtr caps(gst_pad_get_current_caps(pad));
    const GstStructure *structure = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    if (!isVideo(structure) || frames.linked.exchange(true))
        return;
    const VideoCodec *codec = videoCodecOf(structure);
    if (!codec) {
        const gchar *encoding = gst_structure_get_string(structure, "encoding-name");
        postError(frames.pipeline, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                  QStringLiteral("the stream's video is %1, and only H.264 and H.265 are exported")
                      .arg(QString::fromUtf8(encoding ? encoding : "of no known encoding")));
        return;
    }
    GstElement *onvifParser = gst_element_factory_make("rtponvifparse", nullptr);
    GstElement *depayloader = gst_element_factory_make(codec->depayloader, nullptr);
    GstElement *parser = gst_element_factory_make(codec->parser, nullptr);
    GstPad *muxerPad = gst_element_request_pad_simple(frames.muxer, "video_%u");
    if (!onvifParser || !depayloader || !parser || !muxerPad) {
        for (GstElement *element : {onvifParser, depayloader, parser}) {
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        }
        if (muxerPad) {
            gst_element_release_request_pad(frames.muxer, muxerPad);
            gst_object_unref(muxerPad);
        }
        postError(frames.pipeline, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
                  QStringLiteral("a GStreamer element for %1 is missing").arg(QString::fromUtf8(codec->name)));
        return;
    }
    const GstPadPtr muxerInput(muxerPad);
    gst_bin_add_many(GST_BIN(frames.pipeline), onvifParser, depayloader, parser, nullptr);
    gst_element_link_many(onvifParser, depayloader, parser, nullptr);
    const GstPadPtr parsed(gst_element_get_static_pad(parser, "src"));
    gst_pad_add_probe(parsed.get(), GST_PAD_PROBE_TYPE_BUFFER, keepClipFrames, &frames, nullptr);
    gst_pad_link(parsed.get(), muxerInput.get());
    for (GstElement *element : {parser, depayloader, onvifParser})
        gst_element_sync_state_with_parent(element);
    const GstPadPtr input(gst_element_get_static_pad(onvifParser, "sink"));
    gst_pad_link(pad, input.get());
}

} // namespace

ClipExport::ClipExport(const ClipSource &stream, gint64 fromTime, gint64 toTime, const QString &clipPath,
                       QObject *parent)
    : QObject(parent)
    , from(fromTime)
    , to(toTime)
    , path(clipPath)
    , pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("clip-export"))))
    , bus(gst_element_get_bus(pipeline.get()))
    , frames(std::make_shared<ExportedFrames>())
{
    GstElement *source = gst_element_factory_make("rtspsrc", nullptr);
    if (source)
        checkDescriptions(source);
    GstElement *muxer = gst_element_factory_make("mp4mux", nullptr);
    GstElement *sink = gst_element_factory_make("filesink", nullptr);
    frames->pipeline = pipeline.get();
    frames->muxer = muxer;
    frames->to = to;

    gst_bus_add_signal_watch(bus.get());
    g_signal_connect(bus.get(), "message", G_CALLBACK(onBusMessage), this);
    thread = std::make_unique<PipelineThread>(pipeline.get(), [this](const std::string &what) {
        QMetaObject::invokeMethod(
            this,
            [this, what] {
                fail(QStringLiteral("the server did not answer %1 within %2 s")
                         .arg(QString::fromStdString(what))
                         .arg(PipelineThread::answerTime.count()));
            },
            Qt::QueuedConnection);
    });
    connect(&progressTimer, &QTimer::timeout, this, &ClipExport::checkProgress);
    progressTimer.start(100);
    sinceProgress.start();

    if (!source || !muxer || !sink) {
        for (GstElement *element : {source, muxer, sink}) {
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        }
        QMetaObject::invokeMethod(
            this, [this] { fail(QStringLiteral("rtspsrc, mp4mux or filesink is missing")); }, Qt::QueuedConnection);
        return;
    }
    g_object_set(source, "location", stream.url.toUtf8().constData(), "protocols", GST_RTSP_LOWER_TRANS_TCP,
                 "onvif-mode", TRUE, "onvif-rate-control", FALSE, nullptr);
    // As the player's own source: timed from the RTP timestamps alone, the first frame is kept.
    gst_util_set_object_arg(G_OBJECT(source), "buffer-mode", "none");
    if (stream.credentials)
        g_object_set(source, "user-id", stream.credentials->user.toUtf8().constData(), "user-pw",
                     stream.credentials->password.toUtf8().constData(), nullptr);
    ignoreServerBye(source);
    ignoreRangeEndInJitterbuffers(source);
    g_signal_connect(source, "select-stream", G_CALLBACK(selectVideo), nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(linkVideo), frames.get());
    g_object_set(sink, "location", QFile::encodeName(partPath()).constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, muxer, sink, nullptr);
    gst_element_link(muxer, sink);
    // Kept by the source until it has opened the stream, and then asked for with the first PLAY.
    gst_element_send_event(source,
                           gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, from,
                                              GST_SEEK_TYPE_SET, to + rangeBeyond));
    thread->post("the export's PLAY", [](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
}

ClipExport::~ClipExport()
{
    g_signal_handlers_disconnect_by_data(bus.get(), this);
    gst_bus_remove_signal_watch(bus.get());
    if (running)
        QFile::remove(partPath());
}

bool ClipExport::isFinished() const
{
    return thread->finished();
}

QString ClipExport::partPath() const
{
    return path + QStringLiteral(".part");
}

void ClipExport::onBusMessage(GstBus *, GstMessage *message, gpointer self)
{
    auto *clip = static_cast<ClipExport *>(self);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *rawError = nullptr;
        gst_message_parse_error(message, &rawError, nullptr);
        const GErrorPtr error(rawError);
        // GStreamer's messages are sentences of their own; here the line goes on after them.
        QString why = QString::fromUtf8(error->message);
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        clip->fail(why);
        break;
    }
    case GST_MESSAGE_EOS:
        clip->complete();
        break;
    default:
        break;
    }
}

void ClipExport::checkProgress()
{
    const gint64 first = frames->first;
    const gint64 latest = frames->latest;
    const int arrived = frames->arrived;
    if (arrived != arrivedBefore) {
        arrivedBefore = arrived;
        sinceProgress.restart();
    } else if (sinceProgress.elapsed() > stallMs) {
        fail(arrived == 0 ? QStringLiteral("no frame came within %1 s").arg(stallMs / 1000)
                          : QStringLiteral("no new frame came for %1 s").arg(stallMs / 1000));
        return;
    }
    if (first >= 0 && to > first)
        permille = int(std::clamp<gint64>((latest - first) * 1000 / (to - first), 0, 1000));
    emit progressed(permille);
}

void ClipExport::complete()
{
    if (!running)
        return;
    const gint64 first = frames->first;
    const gint64 latest = frames->latest;
    const gint64 gap = frames->frameGap > 0 ? frames->frameGap.load() : GST_SECOND / 30;
    if (first < 0) {
        fail(QStringLiteral("the server sent no frame of the clip"));
        return;
    }
    // The frame at to is the clip's last; one more frame short, and the stream ended early.
    if (latest + 2 * gap <= to) {
        fail(QStringLiteral("the stream ended at %1, before the mark out")
                 .arg(dateTimeFromStreamClock(latest).toUTC().toString(Qt::ISODateWithMs)));
        return;
    }
    end();
    if (std::rename(QFile::encodeName(partPath()).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(partPath());
        say(QStringLiteral("Could not export %1: it could not be moved into place").arg(path));
        return;
    }
    say(QStringLiteral("Exported %1: %2 s, %3 bytes")
            .arg(path)
            .arg(double(latest - first + gap) / GST_SECOND, 0, 'f', 3)
            .arg(QFileInfo(path).size()));
}

void ClipExport::say(const QString &line)
{
    said = line;
    qDebug().noquote() << "   " << line;
    emit ended();
}

void ClipExport::fail(const QString &why)
{
    if (!running)
        return;
    end();
    QFile::remove(partPath());
    say(QStringLiteral("Could not export %1: %2; nothing was kept").arg(path, why));
}

void ClipExport::cancel()
{
    if (!running)
        return;
    end();
    QFile::remove(partPath());
    say(QStringLiteral("Export of %1 cancelled; nothing was kept").arg(path));
}

void ClipExport::end()
{
    running = false;
    progressTimer.stop();
    thread->finish();
}
