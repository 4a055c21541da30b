#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

class VideoPlayer;

// "pad-added" of the RTSP source; data is the element that takes the video (its "sink" pad).
// Runs on a streaming thread.
void onPadAdded(GstElement *src, GstPad *newPad, gpointer data);

// "message" of the pipeline's bus; data is the VideoPlayer. Runs on the GUI thread.
void onBusMessage(GstBus *bus, GstMessage *message, gpointer data);

// Hands the pipeline's reaching PLAYING from the thread that changed the state to the player on
// the GUI thread, ahead of whatever waits on the bus. Cut off when the player lets the pipeline go.
class StartNotifier
{
public:
    explicit StartNotifier(VideoPlayer *player)
        : player(player)
    {
    }
    void cutOff();
    // Connects to "sync-message::state-changed" of the pipeline's bus.
    static void watch(GstBus *bus, const std::shared_ptr<StartNotifier> &notifier);

private:
    static void onStateChanged(GstBus *bus, GstMessage *message, gpointer data);

    std::mutex mutex;
    VideoPlayer *player;
};
