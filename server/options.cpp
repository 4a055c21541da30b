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
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    OptionContextPtr context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(),
        "Serves a live synthetic test stream over RTSP on 127.0.0.1.");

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
