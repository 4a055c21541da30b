#include "pipeline/framefetch.h"

#include "pipeline/descriptioncheck.h"
#include "pipeline/pipelinethread.h"
#include "pipeline/rangeend.h"
#include "pipeline/serverbye.h"
#include "pipeline/stepleadup.h"
#include "pipeline/videocodec.h"

#include <gst/rtsp/gstrtsptransport.h>

#include <deque>
#include <iterator>
#include <mutex>

namespace {

// The decoder lets a frame out only once a few after it, in decoding order, have come: the range
// asked for goes on past the last frame wanted, and the first frame this far past it ends the
// decoding, which lets out every frame before it.
constexpr GstClockTime endOfDecoding = 150 * GST_MSECOND;
constexpr GstClockTime rangeBeyond = 300 * GST_MSECOND;
// Frames' times within this of the last one wanted are that frame's.
constexpr GstClockTime sameFrame = GST_MSECOND;

} // namespace

struct FrameFetch::State
{
    std::mutex mutex;
    Fetched fetched;
    GstClockTime through = GST_CLOCK_TIME_NONE;
    gsize room = 0;
    std::deque<GstBufferPtr> frames;
    gsize bytes = 0;
    GstElement *pipeline = nullptr; // borrowed: the fetch holds it

    // The frames so far, or none for a failure; once.
    void deliver(bool complete)
    {
        Fetched done;
        std::vector<GstBufferPtr> got;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = std::move(fetched);
            fetched = nullptr;
            if (complete)
                got.assign(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
            frames.clear();
            bytes = 0;
        }
        if (done)
            done(std::move(got));
    }
};

namespace {

using StatePtr = std::shared_ptr<FrameFetch::State>;

void releaseState(gpointer data)
{
    delete static_cast<StatePtr *>(data);
}

gboolean selectVideo(GstElement *, guint, GstCaps *caps, gpointer)
{
    return isVideo(gst_caps_get_structure(caps, 0));
}

// The decoder lets out the frames from the key frame on, not only those of the range; and the
// first frame well past the last one wanted ends its stream.
GstPadProbeReturn intoDecoder(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    const FrameFetch::State &state = **static_cast<StatePtr *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        const GstClockTime timestamp = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        if (!GST_CLOCK_TIME_IS_VALID(timestamp) || timestamp <= state.through + endOfDecoding)
            return GST_PAD_PROBE_OK;
        gst_pad_send_event(pad, gst_event_new_eos());
        return GST_PAD_PROBE_DROP;
    }
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
        if (GstEvent *wide = openedEarlier(event)) {
            gst_event_unref(event);
            GST_PAD_PROBE_INFO_DATA(info) = wide;
        }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onFrame(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    FrameFetch::State &state = **static_cast<StatePtr *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
            state.deliver(true);
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime timestamp = GST_BUFFER_PTS(frame);
    if (!GST_CLOCK_TIME_IS_VALID(timestamp))
        return GST_PAD_PROBE_DROP;
    if (timestamp > state.through + sameFrame) {
        state.deliver(true);
        return GST_PAD_PROBE_DROP;
    }
    // A copy of its own: the decoder's pool waits for its buffers back.
    GstBufferPtr copy(gst_buffer_copy_deep(frame));
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!copy || !state.fetched)
        return GST_PAD_PROBE_DROP;
    state.bytes += gst_buffer_get_size(copy.get());
    state.frames.push_back(std::move(copy));
    while (state.bytes > state.room && state.frames.size() > 1) {
        state.bytes -= gst_buffer_get_size(state.frames.front().get());
        state.frames.pop_front();
    }
    return GST_PAD_PROBE_DROP;
}

void linkVideo(GstElement *, GstPad *pad, gpointer data)
{
    FrameFetch::State &state = **static_cast<StatePtr *>(data);
    const GstCapsPtr caps(gst_pad_get_current_caps(pad));
    const GstStructure *structure = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const VideoCodec *codec = structure && isVideo(structure) ? videoCodecOf(structure) : nullptr;
    GstElement *onvifParser = codec ? gst_element_factory_make("rtponvifparse", nullptr) : nullptr;
    GstElement *depayloader = codec ? gst_element_factory_make(codec->depayloader, nullptr) : nullptr;
    GstElement *decoder = codec ? gst_element_factory_make(codec->decoder, nullptr) : nullptr;
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    if (!onvifParser || !depayloader || !decoder || !sink) {
        for (GstElement *element : {onvifParser, depayloader, decoder, sink})
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        state.deliver(false);
        return;
    }
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(state.pipeline), onvifParser, depayloader, decoder, sink, nullptr);
    gst_element_link_many(onvifParser, depayloader, decoder, sink, nullptr);
    const GstPadPtr decoderInput(gst_element_get_static_pad(decoder, "sink"));
    gst_pad_add_probe(decoderInput.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), intoDecoder,
                      new StatePtr(*static_cast<StatePtr *>(data)), releaseState);
    const GstPadPtr sinkInput(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(sinkInput.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onFrame, new StatePtr(*static_cast<StatePtr *>(data)), releaseState);
    for (GstElement *element : {sink, decoder, depayloader, onvifParser})
        gst_element_sync_state_with_parent(element);
    const GstPadPtr input(gst_element_get_static_pad(onvifParser, "sink"));
    gst_pad_link(pad, input.get());
}

GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        (*static_cast<StatePtr *>(data))->deliver(false);
    return GST_BUS_PASS;
}

} // namespace

FrameFetch::FrameFetch(const QByteArray &location, GstClockTime from, GstClockTime through, gsize room, Fetched fetched)
    : pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("step-fetch"))))
    , state(std::make_shared<State>())
{
    state->fetched = std::move(fetched);
    state->through = through;
    state->room = room;
    state->pipeline = pipeline.get();
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), onMessage, new StatePtr(state), releaseState);
    GstElement *source = gst_element_factory_make("rtspsrc", nullptr);
    if (source) {
        checkDescriptions(source);
        g_object_set(source, "location", location.constData(), "protocols", GST_RTSP_LOWER_TRANS_TCP, "onvif-mode",
                     TRUE, "onvif-rate-control", FALSE, "latency", 300u, nullptr);
        // As the stream's own source: timed from the RTP timestamps alone, the first frame is kept.
        gst_util_set_object_arg(G_OBJECT(source), "buffer-mode", "none");
        ignoreServerBye(source);
        ignoreRangeEndInJitterbuffers(source);
        g_signal_connect(source, "select-stream", G_CALLBACK(selectVideo), nullptr);
        g_signal_connect_data(
            source, "pad-added", G_CALLBACK(linkVideo), new StatePtr(state),
            [](gpointer data, GClosure *) { releaseState(data); }, GConnectFlags(0));
        gst_bin_add(GST_BIN(pipeline.get()), source);
    }
    // Once the source is in: the thread watches it, so that its teardown waits for the packet a
    // PLAY still has on its way, as the stream's own does.
    thread = std::make_unique<PipelineThread>(pipeline.get(),
                                              [state = state](const std::string &) { state->deliver(false); });
    if (!source) {
        state->deliver(false);
        return;
    }
    // Kept by the source until it has opened the stream, and then asked for with the first PLAY.
    gst_element_send_event(source,
                           gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                              gint64(from), GST_SEEK_TYPE_SET, gint64(through + rangeBeyond)));
    thread->post("the PLAY of a fetch of frames",
                 [](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
}

FrameFetch::~FrameFetch()
{
    cancel();
    thread.reset();
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
}

void FrameFetch::cancel()
{
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->fetched = nullptr;
        state->frames.clear();
        state->bytes = 0;
    }
    thread->finish();
}

bool FrameFetch::finished() const
{
    return thread->finished();
}
