/*
 * Bounds the magnitude of playback rates, and turns away NaN, which clamping would let through, in
 * a handler hooked onto each client as it connects, so it runs before a PLAY is carried out.
 */
#include "playrate.h"

#include <algorithm>
#include <cmath>

namespace replay {

namespace {

bool isNoNumber(GstRTSPMessage *request, GstRTSPHeaderField field)
{
    // Points into the message, which keeps ownership, so it is not freed.
    gchar *value = nullptr;
    if (gst_rtsp_message_get_header(request, field, &value, 0) != GST_RTSP_OK)
        return false;
    // Read as the server's library reads it.
    return std::isnan(g_ascii_strtod(value, nullptr));
}

GstRTSPStatusCode onPlayRequest(GstRTSPClient *, GstRTSPContext *context, gpointer)
{
    if (context->request
        && (isNoNumber(context->request, GST_RTSP_HDR_SCALE) || isNoNumber(context->request, GST_RTSP_HDR_SPEED)))
        return GST_RTSP_STS_BAD_REQUEST;
    return GST_RTSP_STS_OK;
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    g_signal_connect(client, "pre-play-request", G_CALLBACK(onPlayRequest), nullptr);
}

} // namespace

double playedRate(double rate)
{
    // The sign is set aside while clamping: -0.0001 becomes -0.001, not 0.001, and minus infinity
    // becomes -1e9.
    return std::copysign(std::clamp(std::fabs(rate), kSlowestRate, kFastestRate), rate);
}

void refuseRatesThatAreNoNumber(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

} // namespace replay
