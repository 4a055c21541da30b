/*
 * Packs the request into a seek event in time format and sends it from the sink.
 */
#include "pipeline/sinkseek.h"

void seekThroughSink(GstElement *pipeline, GstElement *sink, const SeekRequest &request)
{
    GstEvent *seek = gst_event_new_seek(request.rate, GST_FORMAT_TIME, request.flags, request.startType, request.start,
                                        request.stopType, request.stop);
    GST_STATE_LOCK(pipeline);
    // Takes ownership of the event.
    gst_element_send_event(sink, seek);
    GST_STATE_UNLOCK(pipeline);
}
