#include "player/widgetoutput.h"

#include <gst/video/videooverlay.h>

#include <QWidget>

void WidgetOutput::attach(GstElement *videoSink)
{
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink), view->winId());
    // The X server gives a key press to the window under the pointer; were the sink's window to
    // take key presses, the player's keys would do nothing while the pointer rests on the video.
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(videoSink), FALSE);
}
