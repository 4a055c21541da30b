#pragma once

#include <gst/gst.h>

#include <string>

namespace replay {

enum class VideoCodec { H264, H265, Jpeg };

struct StreamSettings
{
    int width = 320;
    int height = 240;
    int framerate = 30;
    bool audio = false;
    VideoCodec videoCodec = VideoCodec::H264;
};

// How the recording is made when no archive file is given.
struct RecordingSettings
{
    int durationSeconds = 120;
    int gopFrames = 30;
    // Above 0, the pictures show this camera number, and each its time to the microsecond.
    int camera = 0;
};

// Nanoseconds between 1900-01-01T00:00:00Z, the epoch of RTSP clock ranges
// and NTP timestamps, and the Unix epoch.
constexpr GstClockTime kUnixEpochSince1900 = G_GUINT64_CONSTANT(2208988800) * GST_SECOND;

// 2025-12-15T09:00:00Z as nanoseconds since 1900.
constexpr GstClockTime kDefaultRecordingStart = kUnixEpochSince1900 + G_GUINT64_CONSTANT(1765789200) * GST_SECOND;

} // namespace replay
