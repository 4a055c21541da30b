#pragma once

#include "pipeline/gsthandles.h"

#include <QByteArray>

// How a stream is opened: where, and over what.
struct StreamOptions
{
    QByteArray location; // the URL, with any credentials as its user information
    bool tcp = true;
    bool rateControl = true;
};

// A stream's pipeline "plop", built and linked but for the source's pads, with the mends of
// GStreamer's quirks in place. The elements belong to the pipeline.
struct StreamPipeline
{
    GstElementPtr pipeline;
    GstElement *source;
    GstElement *videoSink;
    GstPadPtr packets;       // the replay header parser's output, ahead of depayloader and decoder
    GstPadPtr fromSource;    // the replay header parser's input, the source's video
    GstPadPtr decodedFrames; // the decoder's frames, as they enter the conversion for the sink
    GstPadPtr overlayInput;  // the decoded frames on their way to the sink
    GstPadPtr overlayOutput; // the pad that feeds the sink
};

StreamPipeline buildStreamPipeline(const StreamOptions &options);
