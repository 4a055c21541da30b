#include "pausedelivery.h"

namespace replay {

namespace {

// gst-rtsp-server pauses a client by taking its transports away first and pausing the pipeline
// after. A TCP client's packets go out on a thread of their own, and the packets that thread has
// taken but not yet written when the transport goes are thrown away: the client then misses a frame
// when it plays on. Pausing the pipeline first, with the transports kept, ends the flow at the
// source instead; gst-rtsp-server then sees a media that is paused already and leaves it be.
constexpr const char *kPausedHereKey = "replay-paused-with-transports";

GstRTSPStatusCode pauseWithTransports(GstRTSPClient *, GstRTSPContext *context, gpointer)
{
    if (!context->sessmedia || gst_rtsp_session_media_get_rtsp_state(context->sessmedia) != GST_RTSP_STATE_PLAYING)
        return GST_RTSP_STS_OK;
    GstRTSPMedia *media = gst_rtsp_session_media_get_media(context->sessmedia);
    // A shared pipeline plays on for the other clients.
    if (gst_rtsp_media_is_shared(media))
        return GST_RTSP_STS_OK;
    gst_rtsp_media_set_pipeline_state(media, GST_STATE_PAUSED);
    g_object_set_data(G_OBJECT(media), kPausedHereKey, GINT_TO_POINTER(TRUE));
    return GST_RTSP_STS_OK;
}

// The transports were never taken away, so gst-rtsp-server sees nothing to start.
void playAfterOwnPause(GstRTSPClient *, GstRTSPContext *context, gpointer)
{
    if (!context->media || !g_object_steal_data(G_OBJECT(context->media), kPausedHereKey))
        return;
    gst_rtsp_media_set_pipeline_state(context->media, GST_STATE_PLAYING);
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    g_signal_connect(client, "pre-pause-request", G_CALLBACK(pauseWithTransports), nullptr);
    g_signal_connect(client, "play-request", G_CALLBACK(playAfterOwnPause), nullptr);
}

} // namespace

void deliverAllBeforePause(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

} // namespace replay
