#pragma once

#include <gst/gst.h>

// Where a session's video is drawn, as GstPlay takes a renderer: given each stream's sink as the
// stream is built, it hands the sink its window. A view of the player's window does so; an output
// that does nothing leaves the sink a window of its own.
class VideoOutput
{
public:
    virtual void attach(GstElement *videoSink) = 0;

protected:
    ~VideoOutput() = default;
};
