/*
 * Edits a stream description in place while the source emits its "on-sdp" signal. Ranges are
 * mended for the session first, then for each medium, whose formats with a bad clock rate are
 * taken out as well. Only then does whyNoVideo() look for H.264 or H.265 over RTP in what is left,
 * and a reason it gives goes to reportNoVideo(). Because the removals come first, videoRefused has
 * to carry forward that a video medium was left without formats.
 */
#include "pipeline/descriptioncheck.h"

#include "pipeline/handlers.h"
#include "pipeline/rangecheck.h"
#include "pipeline/servertext.h"

#include <gst/sdp/sdp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The rtpmap attribute of a format: "96 H264/90000".
int rtpmapIndex(const GstSDPMedia *media, const char *format)
{
    const size_t length = std::strlen(format);
    for (guint index = 0; index < gst_sdp_media_attributes_len(media); ++index) {
        const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, index);
        // The space after the number must match too, or format "9" would take the map "96
        // H264/90000" for its own. The prefix comparison before it makes sure the value is long
        // enough to be read at that place.
        if (g_strcmp0(attribute->key, "rtpmap") == 0 && attribute->value
            && std::strncmp(attribute->value, format, length) == 0 && attribute->value[length] == ' ')
            return int(index);
    }
    return -1;
}

// A rate, where the map gives one, must be a positive number: the source divides by it.
bool usableClockRate(const char *rtpmap)
{
    const char *slash = std::strchr(rtpmap, '/');
    if (!slash)
        return true; // none given: the source looks it up by the encoding's name
    const char *rate = slash + 1;
    char *end = nullptr;
    const long value = std::strtol(rate, &end, 10);
    // The number must end the text or be followed by another slash: "H264/90000" and "L16/44100/2"
    // pass, while "H264/", "H264/0" and "H264/90000x" do not. The digit test refuses the leading
    // space or sign that strtol would accept, as in "H264/+90000".
    return end != rate && (*end == '\0' || *end == '/') && value > 0 && value <= INT_MAX && g_ascii_isdigit(*rate);
}

// Takes out the formats without a usable clock rate; says whether any are left.
bool dropFormatsWithoutClockRate(GstSDPMedia *media)
{
    for (guint format = 0; format < gst_sdp_media_formats_len(media);) {
        const int rtpmap = rtpmapIndex(media, gst_sdp_media_get_format(media, format));
        // A format without an rtpmap is kept. The index stays put after a removal, as the next
        // format moves into the freed place.
        if (rtpmap < 0 || usableClockRate(gst_sdp_media_get_attribute(media, guint(rtpmap))->value)) {
            ++format;
            continue;
        }
        gst_sdp_media_remove_attribute(media, guint(rtpmap));
        gst_sdp_media_remove_format(media, format);
    }
    return gst_sdp_media_formats_len(media) > 0;
}

// Holds each range of the session, or of a medium, to the stream clock, or takes it out.
template <typename Holder>
void mendRanges(Holder *holder, guint (*count)(const Holder *), const GstSDPAttribute *(*get)(const Holder *, guint),
                GstSDPResult (*replace)(Holder *, guint, GstSDPAttribute *), GstSDPResult (*remove)(Holder *, guint))
{
    // After a removal at index 0 the unsigned index wraps to its greatest value, and the loop's
    // increment brings it back to 0, so the attribute that moved up is not skipped.
    for (guint index = 0; index < count(holder); ++index) {
        const GstSDPAttribute *attribute = get(holder, index);
        if (g_strcmp0(attribute->key, "range") != 0)
            continue;
        // A copy, since replacing or removing the attribute frees its text; a range without a
        // value is checked as empty text.
        const std::string given = attribute->value ? attribute->value : "";
        const RangeCheck check = checkRange(given);
        if (check.verdict == RangeCheck::Readable)
            continue;
        g_print("The server describes %s.\n", rangeMended(given, check).c_str());
        // A replacement takes over the strings of the new attribute, so they are not freed here.
        if (check.verdict == RangeCheck::HeldToClock) {
            GstSDPAttribute mended;
            gst_sdp_attribute_set(&mended, "range", check.range.c_str());
            replace(holder, index, &mended);
        } else {
            // The next attribute takes its place, at this index.
            remove(holder, index--);
        }
    }
}

bool overRtp(const GstSDPMedia *media)
{
    return g_str_has_prefix(gst_sdp_media_get_proto(media) ? gst_sdp_media_get_proto(media) : "", "RTP/");
}

// The encoding of a video format, as its rtpmap names it.
std::string encodingOf(const GstSDPMedia *media, guint format)
{
    const int rtpmap = rtpmapIndex(media, gst_sdp_media_get_format(media, format));
    if (rtpmap < 0)
        return {};
    const char *value = gst_sdp_media_get_attribute(media, guint(rtpmap))->value;
    // The space is sure to be there, as rtpmapIndex() accepts no map without it. "96 H264/90000"
    // gives "H264".
    const char *name = std::strchr(value, ' ') + 1;
    return std::string(name, std::strcspn(name, "/"));
}

// What the video of the description is, if the player cannot show it.
std::optional<std::string> whyNoVideo(const GstSDPMessage *sdp, bool videoRefused)
{
    // One format the player can show, in any video medium sent over RTP, is enough to return no
    // reason. Otherwise the first format found is remembered for the message, by its encoding or,
    // without an rtpmap, by its payload type.
    std::vector<std::string> others;
    std::string firstEncoding;
    bool video = false;
    bool videoOverRtp = false;
    for (guint index = 0; index < gst_sdp_message_medias_len(sdp); ++index) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, index);
        const char *kind = gst_sdp_media_get_media(media);
        if (g_strcmp0(kind, "video") != 0) {
            others.push_back(logSafe(kind));
            continue;
        }
        video = true;
        if (!overRtp(media))
            continue;
        videoOverRtp = true;
        for (guint format = 0; format < gst_sdp_media_formats_len(media); ++format) {
            const std::string encoding = encodingOf(media, format);
            if (g_ascii_strcasecmp(encoding.c_str(), "H264") == 0 || g_ascii_strcasecmp(encoding.c_str(), "H265") == 0)
                return std::nullopt;
            if (firstEncoding.empty())
                firstEncoding = encoding.empty()
                    ? std::string("payload type ") + gst_sdp_media_get_format(media, format)
                    : encoding;
        }
    }
    // This must come before the test for a video without formats below, which would otherwise
    // claim that the server had named none.
    if (videoRefused && firstEncoding.empty())
        return std::string("its video has no usable clock rate");
    if (!video) {
        std::string kinds;
        for (const std::string &kind : others)
            kinds += (kinds.empty() ? "" : ", ") + kind;
        return others.empty() ? std::string("it describes no stream at all") : "it describes no video, only " + kinds;
    }
    if (!videoOverRtp)
        return std::string("its video is not sent over RTP");
    if (firstEncoding.empty())
        return std::string("its video names no format");
    return "its video is " + logSafe(firstEncoding.c_str()) + ", and the player shows H.264 and H.265 only";
}

void onDescription(GstElement *source, GstSDPMessage *sdp, gpointer)
{
    mendRanges(sdp, gst_sdp_message_attributes_len, gst_sdp_message_get_attribute, gst_sdp_message_replace_attribute,
               gst_sdp_message_remove_attribute);
    bool videoRefused = false;
    for (guint index = 0; index < gst_sdp_message_medias_len(sdp); ++index) {
        // The getter gives a const pointer into the description itself; writing through it is what
        // lets the changes reach the source.
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, index));
        mendRanges(media, gst_sdp_media_attributes_len, gst_sdp_media_get_attribute, gst_sdp_media_replace_attribute,
                   gst_sdp_media_remove_attribute);
        // The removal stands first in the condition so that it runs for audio and other media too;
        // only a video medium left empty counts as refused.
        if (!dropFormatsWithoutClockRate(media) && g_strcmp0(gst_sdp_media_get_media(media), "video") == 0)
            videoRefused = true;
    }
    if (const std::optional<std::string> why = whyNoVideo(sdp, videoRefused))
        reportNoVideo(source, *why);
}

} // namespace

void checkDescriptions(GstElement *source)
{
    g_signal_connect(source, "on-sdp", G_CALLBACK(onDescription), nullptr);
}
