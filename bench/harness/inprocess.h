#pragma once

#include <gst/gst.h>

#include <QJsonArray>

#include <vector>

QJsonArray toJson(const std::vector<double> &values);

// Frames a GL sink bin's inner sink has drawn, and dropped as too late, so far.
struct SinkFrames
{
    double rendered = 0;
    double dropped = 0;
};
SinkFrames sinkFrames(GstElement *sinkBin);

// bench-harness layout | player --url URL [--runs N] [--cpu S] [--ceilings] | floor --url URL --video-size WxH
int runInProcess(int argc, char **argv);
