#pragma once

#include "timeline.h"

#include <gst/gst.h>

namespace replay {

// Watches the pads of a payloader bin. Seeks going upstream through its sink
// pad carry times on the wall-clock timeline; they leave with positions in
// the file, and with a rate the server plays at. With `filterFrames`, H.264
// or H.265 frames going downstream are thinned out as the last seek's trick
// mode asks (key frames only, at an interval, or no B-frames), since the
// demuxer does not do so itself. The segment of a forward seek leaves its
// source pad starting at the seek's target, not at the key frame before it.
void attachPlaybackFilter(GstPad *sink, GstPad *source, const Timeline &timeline, bool filterFrames);

// Watches the source pad of an RTP payloader, for reverse play, where GOPs
// come last first. The first packet of each GOP is marked as a
// discontinuity, for the replay header. And sinks in reverse play wait for
// a packet's end time, which RTP packets lack, so without one they send all
// at once. A client decodes a GOP backwards only once the next one begins, and
// shows it from its latest frame, so each GOP leaves two GOPs ahead of its
// turn: its packets end where the GOP sent three before it begins, and the
// first three leave at once.
void attachReversePlayback(GstPad *pad);

// Watches the source pad of an ONVIF timestamper, whose NTP times count the
// archive as one run from the origin. With gaps, each packet's time moves to
// where its piece sits on the wall clock, and the first packet past each
// hole, in the playing direction, is marked as a discontinuity.
void attachGapTimestamps(GstPad *pad, const Timeline &timeline);

} // namespace replay
