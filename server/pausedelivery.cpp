#include "pausedelivery.h"

#include <vector>

namespace replay {

namespace {

// gst-rtsp-server pauses a client by taking its transports away, and a TCP client's packets go
// out on a thread of their own: packets that thread has taken from the stream's appsink, but not
// yet written, are thrown away with the transport, and the client misses a frame when it plays
// on. So before the transports go, the appsinks take no more, and what they hold is written.
constexpr const char *kHeldSinksKey = "replay-sinks-held-over-pause";

using HeldSinks = std::vector<GstPad *>;

bool carriesRtp(GstPad *pad)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return false;
    const bool rtp = gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-rtp");
    gst_caps_unref(caps);
    return rtp;
}

// The RTP appsinks' sink pads, with their stream locks taken: a frame being handed over finishes,
// and the next one waits. RTCP's are left alone, as pausing stops the thread that sends it.
HeldSinks holdRtpSinks(GstRTSPMedia *media)
{
    HeldSinks held;
    GstElement *element = gst_rtsp_media_get_element(media);
    GstObject *pipeline = gst_object_get_parent(GST_OBJECT(element));
    gst_object_unref(element);
    if (!pipeline)
        return held;
    GstIterator *elements = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto *sink = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(sink);
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        if (factory && g_str_equal(GST_OBJECT_NAME(factory), "appsink") && pad && carriesRtp(pad)) {
            GST_PAD_STREAM_LOCK(pad);
            held.push_back(pad);
        } else if (pad) {
            gst_object_unref(pad);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    gst_object_unref(pipeline);
    return held;
}

void releaseSinks(gpointer data)
{
    auto *held = static_cast<HeldSinks *>(data);
    for (GstPad *pad : *held) {
        GST_PAD_STREAM_UNLOCK(pad);
        gst_object_unref(pad);
    }
    delete held;
}

GstRTSPStatusCode writeOutBeforePause(GstRTSPClient *client, GstRTSPContext *context, gpointer)
{
    // Anything else is refused after this handler, and the sinks would stay held.
    if (!context->sessmedia || gst_rtsp_session_media_get_rtsp_state(context->sessmedia) != GST_RTSP_STATE_PLAYING)
        return GST_RTSP_STS_OK;
    GstRTSPMedia *media = gst_rtsp_session_media_get_media(context->sessmedia);
    auto *held = new HeldSinks(holdRtpSinks(media));
    for (GstPad *pad : *held) {
        // Returns once the sending thread has taken every sample the appsink holds.
        GstQuery *drain = gst_query_new_drain();
        gst_pad_query(pad, drain);
        gst_query_unref(drain);
    }
    const guint streams = gst_rtsp_media_n_streams(media);
    for (guint index = 0; index < streams; ++index) {
        GstRTSPStreamTransport *transport = gst_rtsp_session_media_get_transport(context->sessmedia, index);
        if (!transport)
            continue;
        // The sending thread puts a sample in the transport's queue under the stream's lock, which
        // this getter waits for; then the transport is told that it may send, and writes what it
        // still queues, or waits until the sending thread has.
        gst_rtsp_stream_get_protocols(gst_rtsp_media_get_stream(media, index));
        gst_rtsp_stream_transport_message_sent(transport);
    }
    g_object_set_data_full(G_OBJECT(client), kHeldSinksKey, held, releaseSinks);
    return GST_RTSP_STS_OK;
}

// Paused now: the frame held back becomes the one the pipeline pauses on, sent on PLAY.
void releaseAfterPause(GstRTSPClient *client, GstRTSPContext *, gpointer)
{
    g_object_set_data(G_OBJECT(client), kHeldSinksKey, nullptr);
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    g_signal_connect(client, "pre-pause-request", G_CALLBACK(writeOutBeforePause), nullptr);
    g_signal_connect(client, "pause-request", G_CALLBACK(releaseAfterPause), nullptr);
}

} // namespace

void deliverAllBeforePause(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

} // namespace replay
