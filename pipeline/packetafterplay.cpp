#include "pipeline/packetafterplay.h"

#include <gst/rtsp/gstrtspmessage.h>

#include <atomic>

namespace {

struct Watch
{
    std::function<void(bool)> changed;
    std::atomic<bool> due{false};
};

gboolean onBeforeSend(GstElement *, GstRTSPMessage *request, gpointer data)
{
    GstRTSPMethod method = GST_RTSP_INVALID;
    auto *watch = static_cast<Watch *>(data);
    if (gst_rtsp_message_parse_request(request, &method, nullptr, nullptr) == GST_RTSP_OK && method == GST_RTSP_PLAY
        && !watch->due.exchange(true))
        watch->changed(true);
    return TRUE; // sent as it is
}

// The source pushes the events before the packet, so once the packet comes in they are out.
GstPadProbeReturn onPacket(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *watch = static_cast<Watch *>(data);
    if (watch->due.exchange(false))
        watch->changed(false);
    return GST_PAD_PROBE_OK;
}

void onManagerPad(GstElement *, GstPad *pad, gpointer data)
{
    // Over TCP the source hands each packet to these pads itself, RTP and RTCP alike.
    if (g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_sink_") || g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_"))
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onPacket,
                          data, nullptr);
}

void onNewManager(GstElement *, GstElement *manager, gpointer data)
{
    g_signal_connect(manager, "pad-added", G_CALLBACK(onManagerPad), data);
}

} // namespace

void watchPacketAfterPlay(GstElement *rtspSource, std::function<void(bool due)> changed)
{
    auto *watch = new Watch{std::move(changed)};
    // The manager and its pads go with the source.
    g_object_set_data_full(G_OBJECT(rtspSource), "packet-after-play", watch,
                           [](gpointer data) { delete static_cast<Watch *>(data); });
    g_signal_connect(rtspSource, "before-send", G_CALLBACK(onBeforeSend), watch);
    g_signal_connect(rtspSource, "new-manager", G_CALLBACK(onNewManager), watch);
}
