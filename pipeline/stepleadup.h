#pragma once

#include "pipeline/gsthandles.h"

// The sink pad of the pipeline's video decoder, if it has one.
GstPadPtr videoDecoderInput(GstElement *pipeline);

// A decoder drops the frames before its segment, although it decodes them from the key frame on.
// The same segment, opened earlier with the same stream time, lets them out; null for a segment
// that cannot be opened so.
GstEvent *openedEarlier(GstEvent *segmentEvent);
