#include "pipeline/serverbye.h"

#include "pipeline/gsthandles.h"

namespace {

// Runs after the RTP session element's handler, which passes the news on to the manager, and
// before the RTSP source's, which connects once the session exists.
void keepFromTheSource(GObject *internalSession, GObject *, gpointer signalName)
{
    g_signal_stop_emission_by_name(internalSession, static_cast<const gchar *>(signalName));
}

void onManagerPad(GstElement *, GstPad *pad, gpointer)
{
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_sink_") || !GST_IS_GHOST_PAD(pad))
        return;
    const GstPadPtr target(gst_ghost_pad_get_target(GST_GHOST_PAD(pad)));
    if (!target)
        return;
    const GstElementPtr sessionElement(gst_pad_get_parent_element(target.get()));
    if (!sessionElement || !g_object_class_find_property(G_OBJECT_GET_CLASS(sessionElement.get()), "internal-session"))
        return;
    GObject *internalSession = nullptr;
    g_object_get(sessionElement.get(), "internal-session", &internalSession, nullptr);
    if (!internalSession)
        return;
    for (const char *signal : {"on-bye-ssrc", "on-bye-timeout"})
        g_signal_connect(internalSession, signal, G_CALLBACK(keepFromTheSource), const_cast<char *>(signal));
    g_object_unref(internalSession);
}

void onNewManager(GstElement *, GstElement *manager, gpointer)
{
    // rtpbin makes a session, and its pad, as the source asks for the pad, and connects to the
    // session only after that.
    g_signal_connect(manager, "pad-added", G_CALLBACK(onManagerPad), nullptr);
}

} // namespace

void ignoreServerBye(GstElement *rtspSource)
{
    g_signal_connect(rtspSource, "new-manager", G_CALLBACK(onNewManager), nullptr);
}
