#pragma once

namespace replay {

enum class VideoCodec { H264, Jpeg };

struct StreamSettings {
    int width = 320;
    int height = 240;
    int framerate = 30;
    bool audio = false;
    VideoCodec videoCodec = VideoCodec::H264;
};

} // namespace replay
