#pragma once

#include <gst/gst.h>

// The elements that take a stream's video, by its RTP encoding, and the packages that provide them.
struct VideoCodec
{
    const char *encoding;
    const char *name; // as the log names it
    const char *depayloader;
    const char *depayloaderPackage;
    const char *parser;
    const char *decoder;
    const char *decoderPackage;
};

// Whether an RTP pad's caps are video: the "media" of a pad the RTSP source adds.
bool isVideo(const GstStructure *rtpCaps);
// H.264's or H.265's; null for any other encoding.
const VideoCodec *videoCodecOf(const GstStructure *rtpCaps);
