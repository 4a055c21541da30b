#include "options.h"

#include "handles.h"

#include <gst/gst.h>

#include <string>

namespace replay {

namespace {

constexpr int kMinDimension = 16;
constexpr int kMaxDimension = 4096;
constexpr int kMinFramerate = 1;
constexpr int kMaxFramerate = 120;
constexpr int kMaxDurationSeconds = 24 * 60 * 60;
constexpr int kMaxGopFrames = 1000;
// Clock ranges are nanoseconds since 1900 in 64 bits, which run out in 2484.
constexpr int kMinStartYear = 1900;
constexpr int kMaxStartYear = 2400;

void setInvalid(GError** error, const char* what, const gchar* value, const std::string& expected)
{
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "invalid %s '%s': expected %s", what, value, expected.c_str());
}

bool parseRange(const char* what, const gchar* value, int min, int max, int& target, GError** error)
{
    gint64 parsed = 0;
    // Strict parse: blanks, trailing junk and out-of-range values all fail.
    if (!g_ascii_string_to_signed(value, 10, min, max, &parsed, nullptr)) {
        setInvalid(error, what, value, std::to_string(min) + " to " + std::to_string(max));
        return false;
    }
    target = static_cast<int>(parsed);
    return true;
}

ServerOptions& optionsOf(gpointer data)
{
    return *static_cast<ServerOptions*>(data);
}

gboolean onPort(const gchar*, const gchar* value, gpointer data, GError** error)
{
    int port = 0;
    if (!parseRange("port", value, 0, 65535, port, error))
        return FALSE;
    optionsOf(data).port = static_cast<std::uint16_t>(port);
    return TRUE;
}

gboolean onWidth(const gchar*, const gchar* value, gpointer data, GError** error)
{
    return parseRange("width", value, kMinDimension, kMaxDimension, optionsOf(data).stream.width, error);
}

gboolean onHeight(const gchar*, const gchar* value, gpointer data, GError** error)
{
    return parseRange("height", value, kMinDimension, kMaxDimension, optionsOf(data).stream.height, error);
}

gboolean onFramerate(const gchar*, const gchar* value, gpointer data, GError** error)
{
    return parseRange("framerate", value, kMinFramerate, kMaxFramerate,
                      optionsOf(data).stream.framerate, error);
}

gboolean onAudio(const gchar*, const gchar*, gpointer data, GError**)
{
    optionsOf(data).stream.audio = true;
    return TRUE;
}

gboolean onVideoCodec(const gchar*, const gchar* value, gpointer data, GError** error)
{
    const std::string codec = value;
    if (codec == "h264")
        optionsOf(data).stream.videoCodec = VideoCodec::H264;
    else if (codec == "jpeg")
        optionsOf(data).stream.videoCodec = VideoCodec::Jpeg;
    else {
        setInvalid(error, "video codec", value, "h264 or jpeg");
        return FALSE;
    }
    return TRUE;
}

gboolean onDuration(const gchar*, const gchar* value, gpointer data, GError** error)
{
    return parseRange("duration", value, 1, kMaxDurationSeconds,
                      optionsOf(data).recording.durationSeconds, error);
}

gboolean onGop(const gchar*, const gchar* value, gpointer data, GError** error)
{
    return parseRange("GOP length", value, 1, kMaxGopFrames, optionsOf(data).recording.gopFrames, error);
}

gboolean onStart(const gchar*, const gchar* value, gpointer data, GError** error)
{
    GTimeZone* utc = g_time_zone_new_utc();
    GDateTime* parsed = g_date_time_new_from_iso8601(value, utc);
    g_time_zone_unref(utc);
    const bool valid = parsed && g_date_time_get_year(parsed) >= kMinStartYear
        && g_date_time_get_year(parsed) <= kMaxStartYear;
    if (valid) {
        const gint64 unixMicroseconds = g_date_time_to_unix(parsed) * G_USEC_PER_SEC
            + g_date_time_get_microsecond(parsed);
        optionsOf(data).recordingStart = static_cast<GstClockTime>(
            static_cast<gint64>(kUnixEpochSince1900) + unixMicroseconds * static_cast<gint64>(GST_USECOND));
    }
    if (parsed)
        g_date_time_unref(parsed);
    if (!valid)
        setInvalid(error, "start time", value, "a UTC time like 2025-12-15T09:00:00Z");
    return valid;
}

gboolean onArchive(const gchar*, const gchar* value, gpointer data, GError** error)
{
    if (!g_file_test(value, G_FILE_TEST_IS_REGULAR)) {
        setInvalid(error, "archive", value, "an existing MP4 file");
        return FALSE;
    }
    optionsOf(data).archivePath = value;
    return TRUE;
}

// GOptionEntry wants a data pointer even for callbacks; this keeps the casts in one place.
gpointer callback(GOptionArgFunc function)
{
    return reinterpret_cast<gpointer>(function);
}

} // namespace

ServerOptions parseOptions(int argc, char** argv)
{
    ServerOptions options;

    const GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_CALLBACK, callback(onPort),
         "TCP port to listen on, 0 picks a free one (default 554)", "N"},
        {"width", 0, 0, G_OPTION_ARG_CALLBACK, callback(onWidth),
         "Video width in pixels (default 320)", "PIXELS"},
        {"height", 0, 0, G_OPTION_ARG_CALLBACK, callback(onHeight),
         "Video height in pixels (default 240)", "PIXELS"},
        {"framerate", 0, 0, G_OPTION_ARG_CALLBACK, callback(onFramerate),
         "Video frames per second (default 30)", "FPS"},
        {"audio", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, callback(onAudio),
         "Add an audio stream to the session", nullptr},
        {"video-codec", 0, 0, G_OPTION_ARG_CALLBACK, callback(onVideoCodec),
         "Video encoding: h264 or jpeg (default h264)", "CODEC"},
        {"duration", 0, 0, G_OPTION_ARG_CALLBACK, callback(onDuration),
         "Length of the generated recording (default 120)", "SECONDS"},
        {"gop", 0, 0, G_OPTION_ARG_CALLBACK, callback(onGop),
         "Frames from one key frame to the next in the generated recording (default 30)", "FRAMES"},
        {"start", 0, 0, G_OPTION_ARG_CALLBACK, callback(onStart),
         "Wall-clock time the recording begins at (default 2025-12-15T09:00:00Z)", "UTC"},
        {"archive", 0, 0, G_OPTION_ARG_CALLBACK, callback(onArchive),
         "Serve this MP4 file with H.264 video instead of generating a recording", "FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    OptionContextPtr context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(),
        "Serves a recording over RTSP on 127.0.0.1 as an ONVIF replay archive.\n"
        "Without --archive, a test recording is generated into a temporary file;\n"
        "--width, --height, --framerate, --duration and --gop shape it.");

    // A named main group is the only way to hand our callbacks their user data.
    GOptionGroup* group = g_option_group_new("replay-server", "Server options",
                                             "Show server options", &options, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_context_set_main_group(context.get(), group);
    g_option_context_add_group(context.get(), gst_init_get_option_group());

    GError* rawError = nullptr;
    const gboolean parsed = g_option_context_parse(context.get(), &argc, &argv, &rawError);
    const ErrorPtr error(rawError);
    if (!parsed)
        throw OptionError(error->message);
    if (argc > 1)
        throw OptionError(std::string("unexpected argument '") + argv[1] + "'");
    return options;
}

} // namespace replay
