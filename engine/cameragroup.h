#pragma once

#include "engine/playbacksession.h"

#include <vector>

// Cameras played side by side, on one wall clock: their sessions, the first one's lead, and what
// keeps them in step. The sessions belong to the window; the group only holds them in order.
class CameraGroup
{
public:
    // Each frame of one wall-clock instant reaches every tile at once: the playing cameras whose
    // frames would be drawn ahead of the others' wait for them. A camera behind the others by more
    // than a second is left out, and the others do not wait for it.
    void drawInStep() const;
    // ">|" and "|<" for all: each camera goes to its frame at or before the next instant, or the
    // one before, at which any of them has a frame. The first press after any other action brings
    // every camera to one instant; those after it step each camera by a frame.
    void step(bool forward);
    // Any other action: the cameras' frames may no longer be at one instant.
    void leaveSteps() { stepping = false; }

    std::vector<PlaybackSession *> cameras;

private:
    bool stepping = false;
};
