/*
 * Reads an RTP pad's caps to tell whether they are video and to pick, from a fixed table, the
 * elements for their encoding.
 */
#include "pipeline/videocodec.h"

namespace {

constexpr VideoCodec codecs[] = {
    {"H264", "H.264", "rtph264depay", "gstreamer1.0-plugins-good", "h264parse", "avdec_h264", "gstreamer1.0-libav"},
    {"H265", "H.265", "rtph265depay", "gstreamer1.0-plugins-good", "h265parse", "avdec_h265", "gstreamer1.0-libav"},
};

} // namespace

bool isVideo(const GstStructure *rtpCaps)
{
    const gchar *media = rtpCaps ? gst_structure_get_string(rtpCaps, "media") : nullptr;
    return media && g_str_has_prefix(media, "video");
}

const VideoCodec *videoCodecOf(const GstStructure *rtpCaps)
{
    const gchar *encoding = rtpCaps ? gst_structure_get_string(rtpCaps, "encoding-name") : nullptr;
    // g_strcmp0 takes a null encoding, from null caps or a missing field: it matches no row. Case
    // counts.
    for (const VideoCodec &codec : codecs) {
        if (g_strcmp0(encoding, codec.encoding) == 0)
            return &codec;
    }
    return nullptr;
}
