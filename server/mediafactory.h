#pragma once

#include "handles.h"
#include "playbackfilter.h"
#include "streamsettings.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace replay {

struct ArchiveMedia
{
    std::string path;
    VideoCodec videoCodec; // of the archive's track: H264 or H265
    Timeline timeline;
    StreamSettings stream;
};

// An ONVIF replay factory: every client gets its own pipeline reading the
// archive, with positions on the wall-clock timeline of the recording.
GObjectPtr<GstRTSPMediaFactory> createMediaFactory(const ArchiveMedia &archive);

// Lets the media of ONVIF replay sessions send the replay header extension.
void watchReplaySessions(GstRTSPServer *server);

} // namespace replay
