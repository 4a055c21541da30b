/*
 * Builds the launch line of one test-picture pipeline, from raw frames through the encoder to the
 * RTP payloader, and hands the caller the only reference to the factory made from it.
 */
#include "livefactory.h"

#include <sstream>

namespace replay {

GObjectPtr<GstRTSPMediaFactory> createLiveFactory(const StreamSettings &stream)
{
    const bool h265 = stream.videoCodec == VideoCodec::H265;
    std::ostringstream launch;
    // A key frame every second lets a client start within one.
    launch << "( videotestsrc is-live=true pattern=ball"
           << " ! video/x-raw,format=I420,width=" << stream.width << ",height=" << stream.height
           << ",framerate=" << stream.framerate << "/1"
           << " ! clockoverlay" << (h265 ? " ! x265enc" : " ! x264enc") << " tune=zerolatency speed-preset=ultrafast"
           << " key-int-max=" << stream.framerate << (h265 ? " ! rtph265pay" : " ! rtph264pay")
           << " name=pay0 pt=96 config-interval=-1 )";

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    // The parentheses make the launch line a bin, in which the server looks for payloaders by the
    // names pay0, pay1 and so on.
    gst_rtsp_media_factory_set_launch(factory, launch.str().c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    return GObjectPtr<GstRTSPMediaFactory>(factory);
}

} // namespace replay
