#pragma once

// Starts GStreamer for the player, with its checks of what servers send (see answercheck), before
// any element is made. From any thread, any number of times.
void startGStreamer();
