#include "pipeline/undecodedvideo.h"

#include "pipeline/gsthandles.h"
#include "pipeline/handlers.h"

#include <atomic>
#include <memory>

namespace {

// Key frames before the segment's start only lead up to a seek's target, and their frames are not
// shown. The first one inside it may go in while the decoder still holds the frames it reorders;
// by the second, a picture has come.
constexpr int keyFramesWithoutPicture = 2;

struct DecoderWatch
{
    GstElement *decoder; // lives as long as its pads' probes
    std::atomic<int> keyFramesIn{0};
    std::atomic<int> picturesOut{0};
    std::atomic<bool> forward{true};
    std::atomic<GstClockTime> segmentStart{0};
    std::atomic<bool> said{false};
};

using SharedWatch = std::shared_ptr<DecoderWatch>;

DecoderWatch &watchOf(gpointer data)
{
    return **static_cast<SharedWatch *>(data);
}

GstPadProbeReturn onInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    DecoderWatch &watch = watchOf(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info);
        if (GST_BUFFER_FLAG_IS_SET(frame, GST_BUFFER_FLAG_DELTA_UNIT)
            || (GST_BUFFER_PTS_IS_VALID(frame) && GST_BUFFER_PTS(frame) < watch.segmentStart))
            return GST_PAD_PROBE_OK;
        if (++watch.keyFramesIn >= keyFramesWithoutPicture && watch.picturesOut == 0 && watch.forward
            && !watch.said.exchange(true))
            reportNoVideo(watch.decoder, "the decoder made no picture of the server's video");
        return GST_PAD_PROBE_OK;
    }
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        watch.forward = segment->rate > 0;
        watch.segmentStart = segment->start;
        watch.keyFramesIn = 0;
        watch.picturesOut = 0;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onOutput(GstPad *, GstPadProbeInfo *, gpointer data)
{
    ++watchOf(data).picturesOut;
    return GST_PAD_PROBE_OK;
}

} // namespace

void reportUndecodedVideo(GstElement *decoder)
{
    const SharedWatch watch = std::make_shared<DecoderWatch>();
    watch->decoder = decoder;
    const auto release = [](gpointer data) { delete static_cast<SharedWatch *>(data); };
    const GstPadPtr input(gst_element_get_static_pad(decoder, "sink"));
    gst_pad_add_probe(input.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onInput, new SharedWatch(watch), release);
    const GstPadPtr output(gst_element_get_static_pad(decoder, "src"));
    gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_BUFFER, onOutput, new SharedWatch(watch), release);
}
