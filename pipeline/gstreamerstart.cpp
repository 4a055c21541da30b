/*
 * Runs the process-wide setup in order, with the malloc threshold set before GStreamer allocates
 * anything.
 */
#include "pipeline/gstreamerstart.h"

#include "pipeline/answercheck.h"
#include "pipeline/framememory.h"
#include "pipeline/genericeventhold.h"

#include <gst/gst.h>

void startGStreamer()
{
    returnFrameMemoryWhenFreed();
    gst_init(nullptr, nullptr);
    checkServerAnswers();
    holdGenericEventList();
}
