#pragma once

#include "pipeline/gsthandles.h"

#include <optional>

// The frame the video sink shows, if any: a frame's timestamp is its time on the stream clock.
GstSamplePtr sampleOnScreen(GstElement *videoSink);
std::optional<gint64> timeOnScreen(GstElement *videoSink);
