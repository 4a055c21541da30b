/*
 * Blocks buffers at each jitterbuffer's sink pad from a flush-stop until the manager emits
 * clear-pt-map. The source's new-manager signal leads to the manager, whose new-jitterbuffer
 * signal leads to each input pad, where a flush probe adds the block. A gate per manager, guarded
 * by its mutex, lists the blocked pads for the reset handler to release. The hookup has to come
 * before the source makes its manager, or that signal is missed.
 */
#include "pipeline/playreplygate.h"

#include "pipeline/gsthandles.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct ReplyGate
{
    std::mutex mutex;
    // Each blocked pad, kept alive by a reference, with the id that removes its probe. A pad is
    // listed at most once.
    std::vector<std::pair<GstPadPtr, gulong>> held;
};

GstPadProbeReturn holdPacket(GstPad *, GstPadProbeInfo *, gpointer)
{
    // From a blocking probe, OK keeps the pad blocked: the buffer waits until the probe is
    // removed.
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onFlush(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_STOP)
        return GST_PAD_PROBE_OK;
    auto *gate = static_cast<ReplyGate *>(data);
    const std::lock_guard<std::mutex> lock(gate->mutex);
    // A second flush before the reset finds the pad already held and adds no further block.
    for (const auto &entry : gate->held) {
        if (entry.first.get() == pad)
            return GST_PAD_PROBE_OK;
    }
    const gulong id = gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        holdPacket, nullptr, nullptr);
    gate->held.emplace_back(GstPadPtr(GST_PAD(gst_object_ref(pad))), id);
    return GST_PAD_PROBE_OK;
}

void onReset(GstElement *, gpointer data)
{
    auto *gate = static_cast<ReplyGate *>(data);
    const std::lock_guard<std::mutex> lock(gate->mutex);
    for (const auto &entry : gate->held)
        gst_pad_remove_probe(entry.first.get(), entry.second);
    gate->held.clear();
}

void onNewJitterbuffer(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer data)
{
    const GstPadPtr input(gst_element_get_static_pad(jitterbuffer, "sink"));
    gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, onFlush, data, nullptr);
}

void onNewManager(GstElement *, GstElement *manager, gpointer)
{
    // rtpbin; the fallback manager has no jitterbuffer.
    if (!g_signal_lookup("new-jitterbuffer", G_OBJECT_TYPE(manager))
        || !g_signal_lookup("clear-pt-map", G_OBJECT_TYPE(manager)))
        return;
    auto *gate = new ReplyGate;
    // The manager owns the gate and deletes it when it is itself finalized.
    g_object_set_data_full(G_OBJECT(manager), "play-reply-gate", gate,
                           [](gpointer data) { delete static_cast<ReplyGate *>(data); });
    g_signal_connect(manager, "new-jitterbuffer", G_CALLBACK(onNewJitterbuffer), gate);
    // After the manager's own handler, which has reset the jitterbuffers.
    g_signal_connect_after(manager, "clear-pt-map", G_CALLBACK(onReset), gate);
}

} // namespace

void holdPacketsUntilPlayReply(GstElement *rtspSource)
{
    g_signal_connect(rtspSource, "new-manager", G_CALLBACK(onNewManager), nullptr);
}
