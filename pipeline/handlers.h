#pragma once

#include <gst/gst.h>

// "pad-added" of the RTSP source; data is the element that takes the video (its "sink" pad).
// Runs on a streaming thread.
void onPadAdded(GstElement *src, GstPad *newPad, gpointer data);

// "message" of the pipeline's bus; data is the VideoPlayer. Runs on the GUI thread.
void onBusMessage(GstBus *bus, GstMessage *message, gpointer data);
