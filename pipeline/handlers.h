#pragma once

#include "pipeline/callgate.h"

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

// "pad-added" of the RTSP source; data is the element that takes the video (its "sink" pad).
// Runs on a streaming thread.
void onPadAdded(GstElement *src, GstPad *newPad, gpointer data);

// A problem reported on the bus: GStreamer's error or warning, with its debug text.
struct BusProblem
{
    const GError *error;
    const char *debug; // the detail, which for the RTSP source holds what the server said; may be null
};

// What the bus handler tells the pipeline's owner, after the log line of each.
struct BusReports
{
    std::function<void(int percent)> buffering;
    std::function<void(const BusProblem &problem)> error;
    std::function<void(const BusProblem &problem)> warning;
    std::function<void()> endOfStream;
    // The stream holds no video the player can show, and why (see reportNoVideo).
    std::function<void(const std::string &why)> noVideo;
};

// Said on the bus by the element that finds it, from any thread: the stream has no video the player
// can show, for the reason given. Logs the line that says so.
void reportNoVideo(GstElement *element, const std::string &why);

// "message" of the pipeline's bus; data is the BusReports. Runs on the thread of the default main
// context, the GUI thread.
void onBusMessage(GstBus *bus, GstMessage *message, gpointer data);

// Calls started, through the gate, as the pipeline reaches PLAYING: on the thread that changed the
// state, ahead of whatever waits on the bus. Connects to "sync-message::state-changed" of its bus.
void watchPipelineStart(GstBus *bus, const std::shared_ptr<CallGate> &gate, std::function<void()> started);
