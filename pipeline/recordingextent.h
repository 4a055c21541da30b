#pragma once

#include <gst/sdp/sdp.h>

#include <functional>
#include <optional>
#include <utility>

// Start and end of a recording, in stream clock time (nanoseconds since 1900-01-01 UTC).
using Extent = std::pair<gint64, gint64>;

// An SDP range with both ends: wall-clock times ("clock=20251215T090000Z-20251215T091000.500Z") or
// normal play time ("npt=3974778000-3974778060"). Empty for any other range, or one without an end.
std::optional<Extent> describedRange(const char *range);

// The recording's extent as its description gives it: the session's range, else the first
// medium's.
std::optional<Extent> recordingExtent(const GstSDPMessage *sdp);

// Calls told with the extent of each description the RTSP source receives, on the source's thread.
void watchRecordingExtent(GstElement *source, std::function<void(std::optional<Extent>)> told);

// Calls told, on the streaming thread, with each range with both ends that the segments passing
// pad cover: in replay mode the source opens a segment for the range each PLAY was answered with.
void watchPlayedRanges(GstPad *pad, std::function<void(Extent)> told);
