#pragma once

#include "pipeline/callgate.h"

#include <gst/gst.h>

#include <functional>
#include <memory>

// "pad-added" of the RTSP source; data is the element that takes the video (its "sink" pad).
// Runs on a streaming thread.
void onPadAdded(GstElement *src, GstPad *newPad, gpointer data);

// "message" of the pipeline's bus; data is the VideoPlayer. Runs on the GUI thread.
void onBusMessage(GstBus *bus, GstMessage *message, gpointer data);

// Calls started, through the gate, as the pipeline reaches PLAYING: on the thread that changed the
// state, ahead of whatever waits on the bus. Connects to "sync-message::state-changed" of its bus.
void watchPipelineStart(GstBus *bus, const std::shared_ptr<CallGate> &gate, std::function<void()> started);
