#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <memory>

// Whether the server serves a recording or a live stream, from its description: a recording's
// range has an end ("npt=3974778000-3974778060", "clock=...Z-...Z"), a live stream's has none
// ("npt=now-") or no range at all. Only a recording can be sought, scaled or played backwards.
bool describesRecording(const GstSDPMessage *sdp);

// Sets live from each description that the source receives.
void watchStreamKind(GstElement *source, const std::shared_ptr<std::atomic<bool>> &live);
