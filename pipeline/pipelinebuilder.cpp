#include "player/videoplayer.h"

#include "pipeline/decodeallframes.h"
#include "pipeline/descriptioncheck.h"
#include "pipeline/gstreamerstart.h"
#include "pipeline/handlers.h"
#include "pipeline/latetolerance.h"
#include "pipeline/playreplygate.h"
#include "pipeline/rangeend.h"
#include "pipeline/recordingholes.h"
#include "pipeline/requiredelements.h"
#include "pipeline/seekrebase.h"
#include "pipeline/serverbye.h"
#include "pipeline/streamkind.h"
#include "pipeline/undecodedvideo.h"
#include "pipeline/urlmask.h"
#include "timeline/recordingtimeline.h"

#include <gst/rtsp/gstrtsptransport.h>
#include <gst/video/videooverlay.h>

#include <QDebug>

void VideoPlayer::createPipeline()
{
    startGStreamer();
    pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("plop"))));
    pipelineThread
        = std::make_unique<PipelineThread>(pipeline.get(), [this, stuck = pipeline.get()](const std::string &what) {
              QMetaObject::invokeMethod(
                  this, [this, stuck, what] { requestUnanswered(stuck, what); }, Qt::QueuedConnection);
          });

    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_add_signal_watch(bus.get());
    g_signal_connect(bus.get(), "message", G_CALLBACK(onBusMessage), this);
    pipelineCalls = std::make_shared<CallGate>(this);
    watchPipelineStart(bus.get(), pipelineCalls, [this] { pipelinePlaying(); });
}

bool VideoPlayer::setGstRtspVideo()
{
    if (const RequiredElement *missing = firstMissingElement()) {
        g_printerr("Cannot play: the GStreamer element \"%s\" is missing; the package %s provides it.\n",
                   missing->factory, missing->package);
        return false;
    }
    createPipeline();

    GstElement *source = gst_element_factory_make("rtspsrc", nullptr);
    // Reads the replay header extension, which carries reverse playback's ordering marks.
    GstElement *onvifParser = gst_element_factory_make("rtponvifparse", nullptr);
    GstElement *depayloader = gst_element_factory_make("rtph264depay", nullptr);
    GstElement *decoder = gst_element_factory_make("avdec_h264", nullptr);
    GstElement *queue = gst_element_factory_make("queue2", nullptr);
    GstElement *converter = gst_element_factory_make("videoconvert", nullptr);
    // RGBA is what the sink draws. Left to convert YUV itself, it does so in a shader, which
    // software GL runs so slowly that 1080p30 drops every other frame at nearly two cores;
    // converted here, the sink only uploads.
    GstElement *rgbaFilter = gst_element_factory_make("capsfilter", nullptr);
    GstElement *overlay = gst_element_factory_make("timeoverlay", nullptr);
    videoSink = gst_element_factory_make("glimagesink", nullptr);

    qDebug() << "[setGstRtspVideo] rtspUrl = " << maskPassword(rtspUrl);

    g_object_set(source, "location", sourceLocation(rtspUrl, streamCredentials).constData(), nullptr);
    // Ahead of every other reader of the descriptions.
    checkDescriptions(source);
    g_object_set(source, "latency", 300u, nullptr);
    g_object_set(overlay, "font-desc", "Sans, 24", nullptr);
    gst_util_set_object_arg(G_OBJECT(rgbaFilter), "caps", "video/x-raw,format=RGBA");
    g_object_set(queue, "max-size-bytes", 40000000u, nullptr);
    if (!rateControl)
        g_object_set(source, "onvif-rate-control", FALSE, nullptr);
    if (tcpTransport) {
        g_object_set(source, "protocols", GST_RTSP_LOWER_TRANS_TCP, nullptr);
        // Replay mode: rate, frame mode and positions reach the server. It runs over
        // RTSP-interleaved TCP only, so it goes with the TCP choice.
        g_object_set(source, "onvif-mode", TRUE, nullptr);
        // In replay mode the source stamps its first packet with running time but opens the
        // segment at the recording's clock time. The jitterbuffer, slaved to that time, then
        // drops the whole first frame, and the picture waits a GOP for the next key frame.
        // Taken from the RTP timestamps alone, the first frame is kept.
        gst_util_set_object_arg(G_OBJECT(source), "buffer-mode", "none");
        ignoreServerBye(source);
    } else {
        // Timed from the first packet's arrival by the RTP timestamps. Timed by arrival with the
        // skew the jitterbuffer estimates, the frames a seek sends in a burst get times out of
        // their RTP order; the decoder then guesses times for the rest of the segment, and gives
        // a frame of a GOP its neighbour's.
        gst_util_set_object_arg(G_OBJECT(source), "buffer-mode", "synced");
        holdPacketsUntilPlayReply(source);
    }

    gst_bin_add_many(GST_BIN(pipeline.get()), source, onvifParser, depayloader, decoder, queue, converter, rgbaFilter,
                     overlay, videoSink, nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), onvifParser);
    ignoreRangeEndInJitterbuffers(source);
    gst_element_link_many(onvifParser, depayloader, decoder, queue, converter, rgbaFilter, overlay, videoSink, nullptr);
    decodeEveryFrame(decoder);
    reportUndecodedVideo(decoder);
    const GstPadPtr overlayInput(gst_element_get_static_pad(overlay, "video_sink"));
    const GstPadPtr overlayOutput(gst_element_get_static_pad(overlay, "src"));
    rebaseLateStartsAfterSeeks(videoSink, overlayOutput.get());
    tolerateBriefLateness(videoSink, overlayOutput.get());
    // Ahead of the depayloader and decoder, which H.265 replaces.
    const GstPadPtr packets(gst_element_get_static_pad(onvifParser, "src"));
    playAcrossHoles(packets.get(), overlayInput.get(), overlayOutput.get(),
                    [this, calls = pipelineCalls, crossing = pipeline.get()](GstClockTime from, GstClockTime to) {
                        calls->post([this, crossing, from, to] {
                            if (crossing == pipeline.get())
                                timeline->addHole(gint64(from), gint64(to));
                        });
                    });

    transport.follow(videoSink);
    stepGate = std::make_unique<StepGate>(
        videoSink,
        [this, stepped = pipeline.get()](GstClockTime timestamp, guint64 fetch) {
            QMetaObject::invokeMethod(
                this, [this, stepped, timestamp, fetch] { frameStepped(stepped, timestamp, fetch); },
                Qt::QueuedConnection);
        },
        [this, stepped = pipeline.get()](GstClockTime expected, guint64 fetch) {
            QMetaObject::invokeMethod(
                this, [this, stepped, expected, fetch] { stepFrameMissing(stepped, expected, fetch); },
                Qt::QueuedConnection);
        });
    const GstPadPtr fromSource(gst_element_get_static_pad(onvifParser, "sink"));
    watchStreamKind(source, fromSource.get(), transport.liveFlag());
    timeline->clear();
    watchRecordingExtent(source,
                         [this, calls = pipelineCalls, described = pipeline.get()](std::optional<Extent> extent) {
                             calls->post([this, described, extent] {
                                 if (described != pipeline.get())
                                     return;
                                 if (extent)
                                     timeline->setExtent(*extent);
                                 else if (transport.isLive())
                                     timeline->setLive();
                             });
                         });

    watchPlayedRanges(fromSource.get(), [this, calls = pipelineCalls, played = pipeline.get()](Extent range) {
        calls->post([this, played, range] {
            if (played == pipeline.get() && !transport.isLive())
                timeline->addPlayedRange(range);
        });
    });

    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink), videoWidget->winId());
    // The X server gives a key press to the window under the pointer; were the sink's window to
    // take key presses, the player's keys would do nothing while the pointer rests on the video.
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(videoSink), FALSE);
    // Setting up the sink takes a while: on the pipeline's thread.
    pipelineThread->post("the opening of the stream",
                         [](GstElement *running) { gst_element_set_state(running, GST_STATE_PAUSED); });
    return true;
}
