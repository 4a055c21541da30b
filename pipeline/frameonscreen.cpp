/*
 * Reads the video sink's last sample and lets it through only if it holds a buffer with a valid
 * timestamp, so the time can be taken from it without further checks.
 */
#include "pipeline/frameonscreen.h"

GstSamplePtr sampleOnScreen(GstElement *videoSink)
{
    GstSample *last = nullptr;
    if (videoSink)
        g_object_get(videoSink, "last-sample", &last, nullptr);
    // The property read hands over a reference, which this handle releases on the early return
    // too.
    GstSamplePtr sample(last);
    const GstBuffer *buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return nullptr;
    return sample;
}

std::optional<gint64> timeOnScreen(GstElement *videoSink)
{
    const GstSamplePtr sample = sampleOnScreen(videoSink);
    if (!sample)
        return std::nullopt;
    return gint64(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())));
}
