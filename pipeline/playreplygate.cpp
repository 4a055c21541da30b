#include "pipeline/playreplygate.h"

#include "pipeline/gsthandles.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <mutex>
#include <optional>
#include <vector>

namespace {

struct GatedInput
{
    GstPadPtr pad;
    guint session;
    gulong holdId = 0;
    gulong filterId = 0;
};

struct ReplyGate
{
    GstElement *manager;
    std::mutex mutex;
    std::vector<GatedInput> inputs;
};

struct StaleFilter
{
    ReplyGate *gate;
    guint16 firstSeqnum;
};

GstPadProbeReturn holdPacket(GstPad *, GstPadProbeInfo *, gpointer)
{
    // From a blocking probe, OK keeps the pad blocked: the buffer waits until the probe is
    // removed.
    return GST_PAD_PROBE_OK;
}

bool isBefore(GstBuffer *buffer, guint16 firstSeqnum)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    const guint16 seqnum = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return gst_rtp_buffer_compare_seqnum(firstSeqnum, seqnum) < 0;
}

GatedInput *findInput(ReplyGate *gate, GstPad *pad)
{
    for (GatedInput &input : gate->inputs) {
        if (input.pad.get() == pad)
            return &input;
    }
    return nullptr;
}

// The packet held over the reset still carries the caps from before the seek, and the
// jitterbuffer, reset by the flush as well, takes the seqnum-base from those: a packet the
// server sent before it paused would pass and be timed as the first of the new range. Such
// packets are dropped here, up to the first one of the range.
GstPadProbeReturn dropStalePackets(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    const auto *filter = static_cast<StaleFilter *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        while (gst_buffer_list_length(list) > 0 && isBefore(gst_buffer_list_get(list, 0), filter->firstSeqnum))
            gst_buffer_list_remove(list, 0, 1);
        if (gst_buffer_list_length(list) == 0)
            return GST_PAD_PROBE_DROP;
    } else if (isBefore(GST_PAD_PROBE_INFO_BUFFER(info), filter->firstSeqnum)) {
        return GST_PAD_PROBE_DROP;
    }
    const std::lock_guard<std::mutex> lock(filter->gate->mutex);
    if (GatedInput *input = findInput(filter->gate, pad))
        input->filterId = 0;
    return GST_PAD_PROBE_REMOVE;
}

// The first seqnum of the new range, as the source now maps the input's payload type.
std::optional<guint16> firstSeqnumOfRange(GstElement *manager, const GatedInput &input)
{
    const GstCapsPtr current(gst_pad_get_current_caps(input.pad.get()));
    gint payload = 0;
    if (!current || !gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "payload", &payload))
        return std::nullopt;
    GstCaps *mapped = nullptr;
    g_signal_emit_by_name(manager, "request-pt-map", input.session, guint(payload), &mapped);
    const GstCapsPtr caps(mapped);
    guint seqnumBase = 0;
    if (!caps || !gst_structure_get_uint(gst_caps_get_structure(caps.get(), 0), "seqnum-base", &seqnumBase))
        return std::nullopt;
    return guint16(seqnumBase);
}

GstPadProbeReturn onFlush(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_STOP)
        return GST_PAD_PROBE_OK;
    auto *gate = static_cast<ReplyGate *>(data);
    const std::lock_guard<std::mutex> lock(gate->mutex);
    GatedInput *input = findInput(gate, pad);
    if (!input || input->holdId)
        return GST_PAD_PROBE_OK;
    if (input->filterId) {
        gst_pad_remove_probe(pad, input->filterId);
        input->filterId = 0;
    }
    input->holdId = gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        holdPacket, nullptr, nullptr);
    return GST_PAD_PROBE_OK;
}

void onReset(GstElement *, gpointer data)
{
    auto *gate = static_cast<ReplyGate *>(data);
    const std::lock_guard<std::mutex> lock(gate->mutex);
    for (GatedInput &input : gate->inputs) {
        if (!input.holdId)
            continue;
        // Added before the hold goes, so that the packet held runs through it once released.
        if (const std::optional<guint16> first = firstSeqnumOfRange(gate->manager, input)) {
            input.filterId = gst_pad_add_probe(
                input.pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                dropStalePackets, new StaleFilter{gate, *first},
                [](gpointer filter) { delete static_cast<StaleFilter *>(filter); });
        }
        gst_pad_remove_probe(input.pad.get(), input.holdId);
        input.holdId = 0;
    }
}

void onNewJitterbuffer(GstElement *, GstElement *jitterbuffer, guint session, guint, gpointer data)
{
    auto *gate = static_cast<ReplyGate *>(data);
    GstPadPtr input(gst_element_get_static_pad(jitterbuffer, "sink"));
    gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, onFlush, data, nullptr);
    const std::lock_guard<std::mutex> lock(gate->mutex);
    gate->inputs.push_back({std::move(input), session});
}

void onNewManager(GstElement *, GstElement *manager, gpointer)
{
    // rtpbin; the fallback manager has no jitterbuffer.
    if (!g_signal_lookup("new-jitterbuffer", G_OBJECT_TYPE(manager))
        || !g_signal_lookup("clear-pt-map", G_OBJECT_TYPE(manager)))
        return;
    auto *gate = new ReplyGate{manager, {}, {}};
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
