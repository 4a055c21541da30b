#pragma once

#include <gst/gst.h>

#include <functional>

// Calls visit with each source of the pipeline: its RTSP source, for a stream's.
void forEachSource(GstElement *pipeline, const std::function<void(GstElement *source)> &visit);
