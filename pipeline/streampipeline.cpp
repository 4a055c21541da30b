#include "pipeline/streampipeline.h"

#include "pipeline/decodeallframes.h"
#include "pipeline/descriptioncheck.h"
#include "pipeline/gstreamerstart.h"
#include "pipeline/handlers.h"
#include "pipeline/latetolerance.h"
#include "pipeline/playreplygate.h"
#include "pipeline/rangeend.h"
#include "pipeline/seekrebase.h"
#include "pipeline/serverbye.h"
#include "pipeline/undecodedvideo.h"

#include <gst/rtsp/gstrtsptransport.h>

StreamPipeline buildStreamPipeline(const StreamOptions &options)
{
    startGStreamer();
    StreamPipeline built;
    built.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("plop"))));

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
    GstElement *sink = gst_element_factory_make("glimagesink", nullptr);
    built.source = source;
    built.videoSink = sink;

    g_object_set(source, "location", options.location.constData(), nullptr);
    // Ahead of every other reader of the descriptions.
    checkDescriptions(source);
    g_object_set(source, "latency", 300u, nullptr);
    g_object_set(overlay, "font-desc", "Sans, 24", nullptr);
    gst_util_set_object_arg(G_OBJECT(rgbaFilter), "caps", "video/x-raw,format=RGBA");
    g_object_set(queue, "max-size-bytes", 40000000u, nullptr);
    if (!options.rateControl)
        g_object_set(source, "onvif-rate-control", FALSE, nullptr);
    if (options.tcp) {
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

    gst_bin_add_many(GST_BIN(built.pipeline.get()), source, onvifParser, depayloader, decoder, queue, converter,
                     rgbaFilter, overlay, sink, nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), onvifParser);
    ignoreRangeEndInJitterbuffers(source);
    gst_element_link_many(onvifParser, depayloader, decoder, queue, converter, rgbaFilter, overlay, sink, nullptr);
    decodeEveryFrame(decoder);
    reportUndecodedVideo(decoder);
    built.decodedFrames.reset(gst_element_get_static_pad(converter, "sink"));
    built.overlayInput.reset(gst_element_get_static_pad(overlay, "video_sink"));
    built.overlayOutput.reset(gst_element_get_static_pad(overlay, "src"));
    rebaseLateStartsAfterSeeks(sink, built.overlayOutput.get());
    tolerateBriefLateness(sink, built.overlayOutput.get());
    built.packets.reset(gst_element_get_static_pad(onvifParser, "src"));
    built.fromSource.reset(gst_element_get_static_pad(onvifParser, "sink"));
    return built;
}
