#pragma once

#include <gst/gst.h>

// What a seek asks of the stream, as gst_event_new_seek takes it.
struct SeekRequest
{
    double rate;
    GstSeekFlags flags;
    GstSeekType startType;
    gint64 start;
    GstSeekType stopType;
    gint64 stop;
};

// Sends the seek to the sink, which passes it upstream to the source, under the pipeline's state
// lock: the pipeline's own state changes take that lock before the sink's, and a flushing seek
// that took only the sink's would deadlock against a state change that is updating the latency.
// Runs on the pipeline's thread.
void seekThroughSink(GstElement *pipeline, GstElement *sink, const SeekRequest &request);
