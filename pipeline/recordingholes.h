#pragma once

#include <gst/gst.h>

#include <functional>

// A recording may have holes, where nothing was recorded: the frames' times jump over them, and
// the sink would wait out each hole on a still picture. Skipped, each jump beyond the usual
// spacing of the frames moves the running time back by as much, so the picture goes straight on
// to the next recorded frame while positions keep their wall-clock times. Waited out, as a camera
// beside others must, to stay on their wall clock, the holes are only told of.
// Frames are watched on watchedPad; shiftedPad, further on in the same thread, carries the shift.
// packetPad carries the stream's packets before the decoder, which drops frames that come too late
// to be shown: a jump over frames whose packets came is no hole.
// crossed, when given, is told of each hole's start and end in the frames' times, on the streaming
// thread.
using HoleCrossed = std::function<void(GstClockTime from, GstClockTime to)>;
enum class Holes { Skipped, WaitedOut };
void playAcrossHoles(GstPad *packetPad, GstPad *watchedPad, GstPad *shiftedPad, Holes holes, HoleCrossed crossed = {});
