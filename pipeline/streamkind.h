#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <memory>

// Whether the server serves a recording or a live stream, from its description: a recording's
// range has an end ("npt=3974778000-3974778060", "clock=...Z-...Z"), a live stream's has none
// ("npt=now-") or no range at all. Only a recording can be sought, scaled or played backwards.
bool describesRecording(const GstSDPMessage *sdp);
// Whether the description has a range at all, with an end or without.
bool describesRange(const GstSDPMessage *sdp);

// Sets live from each description that the source receives. A description without any range
// leaves the stream live until a PLAY is answered with a range that has an end: the segment the
// source then sends through fromSource.
void watchStreamKind(GstElement *source, GstPad *fromSource, const std::shared_ptr<std::atomic<bool>> &live);
