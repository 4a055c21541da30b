/*
 * Builds one playback pipeline per RTSP media from an MP4 file and makes the media report its
 * positions on the recording's wall clock. The library calls createElement for the pipeline, then
 * configureMedia, which hands the factory's timeline to the media for its position queries. Each
 * pipeline owns one atomic flag, shared by the probes on its outputs and the handler of PLAY
 * requests. The flag starts false, so packets leave without header extensions until a PLAY shows
 * an ONVIF replay client. That handler is connected by watchReplaySessions, without which the flag
 * would stay false.
 */
#include "mediafactory.h"

#include "archive.h"

#include <gst/rtp/rtp.h>

#include <atomic>
#include <memory>
#include <vector>

namespace replay {

namespace {

// GObject allocates instances zero-filled and runs no C++ constructors or destructors on their
// fields, so the init and finalize functions below do that work.
struct ReplayMedia
{
    // The parent has to stay the first member: GObject casts the same pointer between the parent
    // type and this one.
    GstRTSPOnvifMedia parent;
    Timeline timeline;
};

struct ReplayMediaClass
{
    GstRTSPOnvifMediaClass parent;
};

struct ReplayMediaFactory
{
    GstRTSPOnvifMediaFactory parent;
    // Owned, though a raw pointer: it is null from init until createMediaFactory sets it, and
    // finalizeFactory deletes it.
    ArchiveMedia *archive;
};

struct ReplayMediaFactoryClass
{
    GstRTSPOnvifMediaFactoryClass parent;
};

} // namespace

// These macros declare static init and class_init functions and define the parent_class pointers
// used below. They stand outside the unnamed namespace because the functions they declare are
// defined outside it too; inside, those would be different functions.
G_DEFINE_TYPE(ReplayMedia, replay_media, GST_TYPE_RTSP_ONVIF_MEDIA)
G_DEFINE_TYPE(ReplayMediaFactory, replay_media_factory, GST_TYPE_RTSP_ONVIF_MEDIA_FACTORY)

namespace {

ReplayMedia *asReplayMedia(GstRTSPMedia *media)
{
    return G_TYPE_CHECK_INSTANCE_CAST(media, replay_media_get_type(), ReplayMedia);
}

ReplayMediaFactory *asReplayFactory(gpointer factory)
{
    return G_TYPE_CHECK_INSTANCE_CAST(factory, replay_media_factory_get_type(), ReplayMediaFactory);
}

// Reverse play runs down from the high end of its span, which the position
// then is, to the low end, its stop.
bool playsBackwards(GstRTSPMedia *media)
{
    GstElement *element = gst_rtsp_media_get_element(media);
    // The search by name goes into nested bins and returns a reference of its own, so the element
    // can be released first.
    GstElement *video = gst_bin_get_by_name(GST_BIN(element), "pay0");
    gst_object_unref(element);
    if (!video)
        return false;
    GstPad *pad = gst_element_get_static_pad(video, "src");
    gst_object_unref(video);
    // A pad keeps its latest segment event, so the direction is known between packets too. Before
    // the first segment there is none, and play counts as forward.
    GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    gst_object_unref(pad);
    if (!event)
        return false;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const bool backwards = segment->rate < 0;
    gst_event_unref(event);
    return backwards;
}

// The pipeline runs on file positions; RTSP ranges are on the wall clock.
// Where two pieces of a recording with gaps meet, the high end of a span is
// the end of the earlier piece and the low end the start of the later one.
gboolean queryPosition(GstRTSPMedia *media, gint64 *position)
{
    // The parent's answer is a position in the file. A negative one is no position and passes
    // through unconverted.
    if (!GST_RTSP_MEDIA_CLASS(replay_media_parent_class)->query_position(media, position))
        return FALSE;
    if (*position >= 0) {
        const Timeline &timeline = asReplayMedia(media)->timeline;
        // With 10 s recorded and 5 s missing, file second 10 is both 10 s after the start, as the
        // end of the first piece, and 15 s after it, as the start of the second. Forward play is
        // at the low end of what remains, so it takes the second reading; reverse play takes the
        // first.
        const auto filePosition = static_cast<GstClockTime>(*position);
        *position = static_cast<gint64>(playsBackwards(media) ? timeline.wallClockOfEnd(filePosition)
                                                              : timeline.wallClockOf(filePosition));
    }
    return TRUE;
}

// The choice mirrors queryPosition: the stop is the high end of the span in forward play and the
// low end in reverse.
gboolean queryStop(GstRTSPMedia *media, gint64 *stop)
{
    if (!GST_RTSP_MEDIA_CLASS(replay_media_parent_class)->query_stop(media, stop))
        return FALSE;
    if (*stop >= 0) {
        const Timeline &timeline = asReplayMedia(media)->timeline;
        const auto filePosition = static_cast<GstClockTime>(*stop);
        *stop = static_cast<gint64>(playsBackwards(media) ? timeline.wallClockOf(filePosition)
                                                          : timeline.wallClockOfEnd(filePosition));
    }
    return TRUE;
}

GstElement *makeElement(const char *factory)
{
    // The new element has a floating reference, which the bin it is added to takes over. Callers
    // may get null and check for it once all their elements are made.
    GstElement *element = gst_element_factory_make(factory, nullptr);
    if (!element)
        g_printerr("replay-server: missing GStreamer element %s\n", factory);
    return element;
}

// ONVIF replay clients say so with a Require header, or at least (as
// rtspsrc does) with the replay headers of their PLAY requests.
bool isReplayRequest(GstRTSPMessage *request)
{
    // The header's text belongs to the request and is not freed here.
    gchar *value = nullptr;
    if (gst_rtsp_message_get_header(request, GST_RTSP_HDR_RATE_CONTROL, &value, 0) == GST_RTSP_OK
        || gst_rtsp_message_get_header(request, GST_RTSP_HDR_FRAMES, &value, 0) == GST_RTSP_OK)
        return true;
    // Require may be repeated, and each one may list several tags, so both levels are searched. In
    // "a, onvif-replay" the second tag is compared only after its leading blank is stripped.
    for (int index = 0; gst_rtsp_message_get_header(request, GST_RTSP_HDR_REQUIRE, &value, index) == GST_RTSP_OK;
         ++index) {
        gchar **tags = g_strsplit(value, ",", -1);
        bool found = false;
        for (gchar **tag = tags; *tag && !found; ++tag)
            found = g_strcmp0(g_strstrip(*tag), GST_RTSP_ONVIF_REPLAY_REQUIREMENT) == 0;
        g_strfreev(tags);
        if (found)
            return true;
    }
    return false;
}

using ReplaySession = std::shared_ptr<std::atomic<bool>>;

// createElement stores the flag on the pipeline's bin under this key, and onPlayRequest looks it
// up there.
constexpr const char *kReplaySessionKey = "replay-session";

// The packet must be writable, as it is mapped for writing. All of its header extension goes, not
// just the replay part; a buffer that does not map as RTP is left as it is.
void stripReplayHeader(GstBuffer *packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp))
        return;
    if (gst_rtp_buffer_get_extension(&rtp))
        gst_rtp_buffer_remove_extension_data(&rtp);
    gst_rtp_buffer_unmap(&rtp);
}

// Runs on a streaming thread while the flag is set from a client's thread, hence the atomic. It is
// read for each buffer or list, so a change takes effect from the next one on.
GstPadProbeReturn onPacketsOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    if (static_cast<ReplaySession *>(data)->get()->load())
        return GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // Making it writable consumes the probe's reference and may return a copy, so the result
        // has to be put back into info->data; otherwise the pad would push a pointer it no longer
        // owns.
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        const guint length = gst_buffer_list_length(list);
        for (guint index = 0; index < length; ++index)
            stripReplayHeader(gst_buffer_list_get_writable(list, index));
        info->data = list;
    } else {
        GstBuffer *packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        stripReplayHeader(packet);
        info->data = packet;
    }
    return GST_PAD_PROBE_OK;
}

// Packets carry the replay header extension only once the session shows it
// is an ONVIF replay: other clients would take its wall-clock times for
// their own, far ahead of their playback clock.
void keepReplayHeaderFor(GstElement *payloaderBin, const ReplaySession &session)
{
    // This is the bin's outer pad, behind the element that adds the extension, so there is
    // something to strip when the probe sees the packet.
    GstPad *source = gst_element_get_static_pad(payloaderBin, "src");
    // Payloaders push single packets as well as lists, so the probe asks for both. It holds its
    // own heap copy of the shared pointer, deleted when the probe is removed.
    gst_pad_add_probe(source, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onPacketsOut, new ReplaySession(session),
                      [](gpointer data) { delete static_cast<ReplaySession *>(data); });
    gst_object_unref(source);
}

GstRTSPStatusCode onPlayRequest(GstRTSPClient *, GstRTSPContext *context, gpointer)
{
    // OK lets the request go on; this handler only observes and refuses nothing.
    if (!context->media || !context->request || !isReplayRequest(context->request))
        return GST_RTSP_STS_OK;
    GstElement *element = gst_rtsp_media_get_element(context->media);
    // The element of a media made by another factory carries no flag, and the lookup then gives
    // null.
    auto *session = static_cast<ReplaySession *>(g_object_get_data(G_OBJECT(element), kReplaySessionKey));
    if (session)
        session->get()->store(true);
    gst_object_unref(element);
    return GST_RTSP_STS_OK;
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    g_signal_connect(client, "pre-play-request", G_CALLBACK(onPlayRequest), nullptr);
}

GstElement *makeOnvifTimestamper(const Timeline &timeline)
{
    GstElement *timestamper = makeElement("rtponviftimestamp");
    if (!timestamper)
        return nullptr;
    // Stream time counts from the start of the file, so adding the origin
    // gives the wall-clock time of the recording, gaps aside. Frames before
    // a seek target (from the preceding key frame) must pass, not stop the stream.
    g_object_set(timestamper, "ntp-offset", static_cast<guint64>(timeline.origin), "set-e-bit", TRUE, "set-t-bit", TRUE,
                 "drop-out-of-segment", FALSE, nullptr);
    // The ntp-offset above is one constant and cannot express gaps, so a timeline with gaps gets
    // its times adjusted on the element's output.
    if (timeline.gaps.recorded > 0) {
        GstPad *source = gst_element_get_static_pad(timestamper, "src");
        attachGapTimestamps(source, timeline);
        gst_object_unref(source);
    }
    return timestamper;
}

// A bin named as gst-rtsp-server expects payloaders: the chain's ends become
// its pads. The chain ends with the RTP payloader; the ONVIF header
// extension is added after it.
// Takes ownership of the elements.
GstElement *makePayloaderBin(const char *name, std::vector<GstElement *> chain, const Timeline &timeline)
{
    // Attached while the payloader is still last in the chain, so it works on packets before they
    // get the ONVIF extension. A missing element is null here and is dealt with below.
    if (chain.back()) {
        GstPad *payloaded = gst_element_get_static_pad(chain.back(), "src");
        attachReversePlayback(payloaded);
        gst_object_unref(payloaded);
    }
    chain.push_back(makeOnvifTimestamper(timeline));
    bool complete = true;
    for (GstElement *element : chain)
        complete = complete && element;
    if (!complete) {
        // No bin owns the elements yet. Sinking the floating reference first makes the unref
        // release the only real one.
        for (GstElement *element : chain) {
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        }
        return nullptr;
    }

    GstElement *bin = gst_bin_new(name);
    GstElement *previous = nullptr;
    for (GstElement *element : chain) {
        // Elements can be linked only once they share a parent, so each is added before it is
        // linked to the one before it.
        gst_bin_add(GST_BIN(bin), element);
        if (previous)
            gst_element_link(previous, element);
        previous = element;
    }
    GstPad *sink = gst_element_get_static_pad(chain.front(), "sink");
    // After the loop, previous is the last element, the timestamper.
    GstPad *source = gst_element_get_static_pad(previous, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(bin, gst_ghost_pad_new("src", source));
    gst_object_unref(sink);
    gst_object_unref(source);
    return bin;
}

GstElement *makeVideoPayloader(const ArchiveMedia &archive)
{
    // The file's codec picks the decoder or payloader, while the stream's codec only tells whether
    // to transcode to JPEG. An H.265 file asked for as h264 is therefore still sent as H.265.
    const bool h265 = archive.videoCodec == VideoCodec::H265;
    if (archive.stream.videoCodec == VideoCodec::Jpeg) {
        GstElement *format = makeElement("capsfilter");
        GstElement *payloader = makeElement("rtpjpegpay");
        if (format) {
            // Left free, encoders pick 4:4:4, which the RTP/JPEG payloader rejects.
            GstCaps *caps = gst_caps_from_string("video/x-raw,format=I420");
            g_object_set(format, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        // 26 is RTP's static payload type for JPEG; 96 and 97 below come from the dynamic range,
        // and differ so that the two streams can be told apart.
        if (payloader)
            g_object_set(payloader, "pt", 26u, nullptr);
        GstElement *decoder = makeElement(h265 ? "avdec_h265" : "avdec_h264");
        return makePayloaderBin(
            "pay0",
            {makeElement("queue"), decoder, makeElement("videoconvert"), format, makeElement("jpegenc"), payloader},
            archive.timeline);
    }
    GstElement *payloader = makeElement(h265 ? "rtph265pay" : "rtph264pay");
    // Parameter sets with every key frame let decoding start after any seek.
    if (payloader)
        g_object_set(payloader, "pt", 96u, "config-interval", -1, nullptr);
    return makePayloaderBin("pay0", {makeElement("queue"), payloader}, archive.timeline);
}

GstElement *makeAudioPayloader(const ArchiveMedia &archive)
{
    GstElement *payloader = makeElement("rtpL16pay");
    if (payloader)
        g_object_set(payloader, "pt", 97u, nullptr);
    return makePayloaderBin("pay1", {makeElement("audioconvert"), payloader}, archive.timeline);
}

// The demuxer has no pads until it has read the file's header, so this link is made while the
// pipeline starts. The first video pad accepted is linked; later ones stay unlinked.
void linkVideoTrack(GstElement *, GstPad *pad, gpointer data)
{
    VideoCodec codec = VideoCodec::H264;
    GstPad *sink = gst_element_get_static_pad(static_cast<GstElement *>(data), "sink");
    if (recordedVideoCodec(pad, codec) && !gst_pad_is_linked(sink))
        gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// The filter needs both ends of the payloader bin: what enters it and what leaves it.
void attachFilterTo(GstElement *payloader, const Timeline &timeline, bool filterFrames)
{
    GstPad *sink = gst_element_get_static_pad(payloader, "sink");
    GstPad *source = gst_element_get_static_pad(payloader, "src");
    attachPlaybackFilter(sink, source, timeline, filterFrames);
    gst_object_unref(source);
    gst_object_unref(sink);
}

GstElement *createElement(GstRTSPMediaFactory *factory, const GstRTSPUrl *)
{
    const ArchiveMedia &archive = *asReplayFactory(factory)->archive;
    GstElement *source = makeElement("filesrc");
    GstElement *demuxer = makeElement("qtdemux");
    GstElement *video = makeVideoPayloader(archive);
    GstElement *audioSource = archive.stream.audio ? makeElement("audiotestsrc") : nullptr;
    GstElement *audio = archive.stream.audio ? makeAudioPayloader(archive) : nullptr;
    // Audio elements that were not asked for are null by intent and do not count as missing.
    const bool complete = source && demuxer && video && (!archive.stream.audio || (audioSource && audio));

    GstElement *bin = gst_bin_new(nullptr);
    // Whatever was made goes into the bin even if something is missing, so that dropping the bin
    // releases it all.
    for (GstElement *element : {source, demuxer, video, audioSource, audio}) {
        if (element)
            gst_bin_add(GST_BIN(bin), element);
    }
    if (!complete) {
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }

    g_object_set(source, "location", archive.path.c_str(), nullptr);
    gst_element_link(source, demuxer);
    // The payloader is passed without a reference; it lives in the same bin as the demuxer.
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(linkVideoTrack), video);
    attachFilterTo(video, archive.timeline, true);
    const ReplaySession session = std::make_shared<std::atomic<bool>>(false);
    keepReplayHeaderFor(video, session);
    if (audio) {
        gst_element_link(audioSource, audio);
        attachFilterTo(audio, archive.timeline, false);
        keepReplayHeaderFor(audio, session);
    }
    // The bin holds its own share of the flag, deleted with the bin.
    g_object_set_data_full(G_OBJECT(bin), kReplaySessionKey, new ReplaySession(session),
                           [](gpointer data) { delete static_cast<ReplaySession *>(data); });
    return bin;
}

void configureMedia(GstRTSPMediaFactory *factory, GstRTSPMedia *media)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(replay_media_factory_parent_class)->configure(factory, media);
    // A copy, so the media's queries need nothing from the factory later.
    asReplayMedia(media)->timeline = asReplayFactory(factory)->archive->timeline;
}

void finalizeFactory(GObject *object)
{
    delete asReplayFactory(object)->archive;
    // Chained up last, because the parent's finalize tears down the rest of the object.
    G_OBJECT_CLASS(replay_media_factory_parent_class)->finalize(object);
}

} // namespace

static void replay_media_class_init(ReplayMediaClass *klass)
{
    GstRTSPMediaClass *mediaClass = GST_RTSP_MEDIA_CLASS(klass);
    mediaClass->query_position = queryPosition;
    mediaClass->query_stop = queryStop;
}

static void replay_media_init(ReplayMedia *media)
{
    media->timeline = Timeline();
}

static void replay_media_factory_class_init(ReplayMediaFactoryClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalizeFactory;
    GstRTSPMediaFactoryClass *factoryClass = GST_RTSP_MEDIA_FACTORY_CLASS(klass);
    factoryClass->create_element = createElement;
    factoryClass->configure = configureMedia;
}

static void replay_media_factory_init(ReplayMediaFactory *factory)
{
    factory->archive = nullptr;
}

void watchReplaySessions(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

GObjectPtr<GstRTSPMediaFactory> createMediaFactory(const ArchiveMedia &archive)
{
    auto *factory = asReplayFactory(g_object_new(replay_media_factory_get_type(), nullptr));
    factory->archive = new ArchiveMedia(archive);
    GstRTSPMediaFactory *base = GST_RTSP_MEDIA_FACTORY(factory);
    // Without this the library would create its own media type, and the cast in configureMedia
    // would not hold.
    gst_rtsp_media_factory_set_media_gtype(base, replay_media_get_type());
    gst_rtsp_onvif_media_factory_set_replay_support(GST_RTSP_ONVIF_MEDIA_FACTORY(factory), TRUE);
    return GObjectPtr<GstRTSPMediaFactory>(base);
}

} // namespace replay
