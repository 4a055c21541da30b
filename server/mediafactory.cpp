#include "mediafactory.h"

#include <sstream>
#include <string>

namespace replay {

namespace {

std::string videoEncoder(const StreamSettings& settings)
{
    if (settings.videoCodec == VideoCodec::Jpeg)
        return "jpegenc ! rtpjpegpay name=pay0 pt=26";
    // One keyframe per second lets a late-joining client start decoding quickly.
    return "x264enc tune=zerolatency speed-preset=ultrafast key-int-max="
        + std::to_string(settings.framerate)
        + " ! rtph264pay name=pay0 pt=96 config-interval=1";
}

std::string launchDescription(const StreamSettings& settings)
{
    std::ostringstream description;
    // The clock overlay makes consecutive frames differ, so clients can tell
    // a live picture from a frozen one.
    description << "( videotestsrc is-live=true"
                << " ! video/x-raw,width=" << settings.width
                << ",height=" << settings.height
                << ",framerate=" << settings.framerate << "/1"
                << " ! clockoverlay ! videoconvert"
                // Left free, encoders pick 4:4:4, which the RTP/JPEG payloader
                // rejects and many H.264 decoders cannot play.
                << " ! video/x-raw,format=I420 ! " << videoEncoder(settings);
    if (settings.audio)
        description << " audiotestsrc is-live=true ! audioconvert ! rtpL16pay name=pay1 pt=97";
    description << " )";
    return description.str();
}

} // namespace

GObjectPtr<GstRTSPMediaFactory> createMediaFactory(const StreamSettings& settings)
{
    GObjectPtr<GstRTSPMediaFactory> factory(gst_rtsp_media_factory_new());
    gst_rtsp_media_factory_set_launch(factory.get(), launchDescription(settings).c_str());
    return factory;
}

} // namespace replay
