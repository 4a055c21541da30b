#pragma once

#include "pipeline/callgate.h"

#include <gst/gst.h>

#include <functional>
#include <memory>

// "pad-added" of the RTSP source; data is the element that takes the video (its "sink" pad).
// Runs on a streaming thread.
void onPadAdded(GstElement *src, GstPad *newPad, gpointer data);

// What the bus handler tells the pipeline's owner, after the log line of each.
struct BusReports
{
    std::function<void(int percent)> buffering;
    std::function<void(const GError *error)> error;
    std::function<void()> endOfStream;
};

// "message" of the pipeline's bus; data is the BusReports. Runs on the thread of the default main
// context, the GUI thread.
void onBusMessage(GstBus *bus, GstMessage *message, gpointer data);

// Calls started, through the gate, as the pipeline reaches PLAYING: on the thread that changed the
// state, ahead of whatever waits on the bus. Connects to "sync-message::state-changed" of its bus.
void watchPipelineStart(GstBus *bus, const std::shared_ptr<CallGate> &gate, std::function<void()> started);
