#pragma once

#include <gst/gst.h>

#include <QJsonArray>

#include <vector>

class VideoPlayer;
class QString;

QJsonArray toJson(const std::vector<double> &values);
// Shows the window with this URL in its field, active and exposed, and lets it settle.
void showWithUrl(VideoPlayer &player, const QString &url);

// Frames a GL sink bin's inner sink has drawn, and dropped as too late, so far.
struct SinkFrames
{
    double rendered = 0;
    double dropped = 0;
};
SinkFrames sinkFrames(GstElement *sinkBin);

// bench-harness layout | player --url URL [--runs N] [--cpu S] [--ceilings] | floor --url URL --video-size WxH
int runInProcess(int argc, char **argv);
