#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace replay {

// The magnitudes of rate, Scale times Speed, that the server plays at. The answer to a PLAY gives
// Scale and Speed with three decimals, so 0.001 is the slowest it can state. At 1e9, the frames of
// a recording at 1 frame/s lie 1 ns apart in running time, its resolution: a faster rate plays the
// same, every frame at once.
constexpr double kSlowestRate = 0.001;
constexpr double kFastestRate = 1e9;

// A rate, of either sign and possibly infinite, brought within what the server plays at.
double playedRate(double rate);

// Answers 400 Bad Request to a PLAY whose Scale or Speed is not a number, as the server's library
// does a Scale of 0: no rate can be made of it.
void refuseRatesThatAreNoNumber(GstRTSPServer *server);

} // namespace replay
