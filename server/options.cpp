/*
 * Turns the command line into ServerOptions, or throws OptionError with a message for the user.
 * GLib calls one callback per option in the order given, and each checks its own value and stores
 * it in the one ServerOptions that parseOptions owns. Rules between options wait for
 * completeOptions, which runs after the last callback, so the order of options does not matter.
 * Values for a single camera are kept apart from those for all cameras and are merged only when
 * startOf or gapsOf is asked.
 */
#include "options.h"

#include "handles.h"
#include "passwordfile.h"

#include <gst/gst.h>

#include <cstring>
#include <string>

namespace replay {

namespace {

constexpr int kMinDimension = 16;
constexpr int kMaxDimension = 4096;
constexpr int kMinFramerate = 1;
constexpr int kMaxFramerate = 120;
// 86400 s. It bounds both numbers of --gaps as well, and times GST_SECOND it is 8.64e13 ns, far
// from overflowing 64 bits.
constexpr int kMaxDurationSeconds = 24 * 60 * 60;
constexpr int kMaxGopFrames = 1000;
constexpr const char *kPasswordVariable = "REPLAY_SERVER_PASSWORD";
constexpr int kMaxSessionLimit = 10000;
// The instant is 2^63 - 1 nanoseconds after the start of 1900, or 9223372036.854775807 s. Both
// onStart and checkFitsClock report it.
constexpr const char *kPastClockEnd = "the recording would end past 2192-04-10T23:47:16.854775807Z, where the stream "
                                      "clock ends: give an earlier --start";

void setInvalid(GError **error, const char *what, const gchar *value, const std::string &expected)
{
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "invalid %s '%s': expected %s", what, value,
                expected.c_str());
}

// On failure the target keeps its value and the error is set; on success the cast loses nothing,
// as both bounds are ints.
bool parseRange(const char *what, const gchar *value, int min, int max, int &target, GError **error)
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

ServerOptions &optionsOf(gpointer data)
{
    // The pointer is the one given to g_option_group_new in parseOptions.
    return *static_cast<ServerOptions *>(data);
}

gboolean onPort(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // Parsed into an int first, because parseRange cannot write to the 16-bit field; the range
    // makes the later cast exact. 0 is allowed and leaves the choice of port to the system.
    int port = 0;
    if (!parseRange("port", value, 0, 65535, port, error))
        return FALSE;
    optionsOf(data).port = static_cast<std::uint16_t>(port);
    return TRUE;
}

gboolean onWidth(const gchar *, const gchar *value, gpointer data, GError **error)
{
    return parseRange("width", value, kMinDimension, kMaxDimension, optionsOf(data).stream.width, error);
}

gboolean onHeight(const gchar *, const gchar *value, gpointer data, GError **error)
{
    return parseRange("height", value, kMinDimension, kMaxDimension, optionsOf(data).stream.height, error);
}

gboolean onFramerate(const gchar *, const gchar *value, gpointer data, GError **error)
{
    return parseRange("framerate", value, kMinFramerate, kMaxFramerate, optionsOf(data).stream.framerate, error);
}

gboolean onAudio(const gchar *, const gchar *, gpointer data, GError **)
{
    optionsOf(data).stream.audio = true;
    return TRUE;
}

gboolean onVideoCodec(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // The comparison is exact, so "H264" is refused.
    const std::string codec = value;
    if (codec == "h264")
        optionsOf(data).stream.videoCodec = VideoCodec::H264;
    else if (codec == "h265")
        optionsOf(data).stream.videoCodec = VideoCodec::H265;
    else if (codec == "jpeg")
        optionsOf(data).stream.videoCodec = VideoCodec::Jpeg;
    else {
        setInvalid(error, "video codec", value, "h264, h265 or jpeg");
        return FALSE;
    }
    return TRUE;
}

gboolean onDuration(const gchar *, const gchar *value, gpointer data, GError **error)
{
    return parseRange("duration", value, 1, kMaxDurationSeconds, optionsOf(data).recording.durationSeconds, error);
}

gboolean onGop(const gchar *, const gchar *value, gpointer data, GError **error)
{
    return parseRange("GOP length", value, 1, kMaxGopFrames, optionsOf(data).recording.gopFrames, error);
}

// The camera before ':', if any; false, with the error set, for a camera out of range.
bool cameraOf(const char *option, const gchar *value, const gchar *colon, gint64 &camera, GError **error)
{
    // 0 stands for all cameras. It cannot be confused with a named one, since those start at 1.
    camera = 0;
    if (!colon)
        return true;
    // Only the text before the colon is parsed. With nothing before it, as in ":10,5", the string
    // is empty and is refused like any other bad number.
    const std::string named(value, colon);
    if (g_ascii_string_to_signed(named.c_str(), 10, 1, kMaxCameras, &camera, nullptr))
        return true;
    setInvalid(error, option, value, "a camera from 1 to " + std::to_string(kMaxCameras) + " before ':'");
    return false;
}

// UTC for every camera, or CAMERA:UTC for one.
gboolean onStart(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // A time's own colons come after its date, so a camera is a lone digit before the first one.
    const gchar *colon = g_ascii_isdigit(value[0]) && value[1] == ':' ? value + 1 : nullptr;
    // In "2:2025-12-15T09:00:00Z" the colon is the second character, so camera 2 is named. In a
    // plain time the second character is a digit of the year, and the start is for all cameras.
    gint64 camera = 0;
    if (!cameraOf("start time", value, colon, camera, error))
        return FALSE;
    const gchar *time = colon ? colon + 1 : value;
    // UTC is only the default for a time that names no zone. One with an offset keeps it, so
    // 10:00+01:00 and 09:00Z are the same start.
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *parsed = g_date_time_new_from_iso8601(time, utc);
    g_time_zone_unref(utc);
    // Remembered as a bool because the time itself is released before the checks below.
    const bool readable = parsed;
    // Counted in whole seconds first: nanoseconds since 1970 would overflow before the clock ends.
    const gint64 unixSeconds = readable ? g_date_time_to_unix(parsed) : 0;
    const auto microseconds = static_cast<GstClockTime>(readable ? g_date_time_get_microsecond(parsed) : 0);
    if (readable)
        g_date_time_unref(parsed);
    // Unix time counts from 1970 and the stream clock from 1900; this is the distance between
    // them, 2208988800 s.
    constexpr auto epochSeconds = static_cast<gint64>(kUnixEpochSince1900 / GST_SECOND);
    // A time before 1900 would give a negative sum below and wrap to a huge value when cast to the
    // unsigned clock type. Exactly 1900 gives 0 and passes.
    if (!readable || unixSeconds < -epochSeconds) {
        setInvalid(error, "start time", value, "a UTC time like 2025-12-15T09:00:00Z");
        return FALSE;
    }
    const auto seconds = static_cast<GstClockTime>(unixSeconds + epochSeconds);
    // The test in whole seconds has to come first, as it keeps the product in the second one from
    // wrapping. The year 9999 is about 2.6e11 s after 1900, or 2.6e20 ns, while 64 bits end near
    // 1.8e19. The second test then catches a fraction past the end within the last second.
    if (seconds > kLastClockInstant / GST_SECOND
        || seconds * GST_SECOND + microseconds * GST_USECOND > kLastClockInstant) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, kPastClockEnd);
        return FALSE;
    }
    const GstClockTime start = seconds * GST_SECOND + microseconds * GST_USECOND;
    // Kept apart from the common start, so "--start 2:..." holds for camera 2 whether the common
    // one is given before or after it. For the same camera the last one wins.
    if (camera > 0)
        optionsOf(data).cameraStarts[static_cast<int>(camera)] = start;
    else
        optionsOf(data).recordingStart = start;
    return TRUE;
}

gboolean onCameras(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // Records that the option was given at all, which the count cannot show: "--cameras 1" has the
    // same count as the default, but it still puts the camera's number into its recording and
    // conflicts with --live.
    optionsOf(data).numberedCameras = true;
    return parseRange("number of cameras", value, 1, kMaxCameras, optionsOf(data).cameras, error);
}

gboolean onArchive(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // Only the file's existence is checked here; what it contains is found out when serve opens
    // it.
    if (!g_file_test(value, G_FILE_TEST_IS_REGULAR)) {
        setInvalid(error, "archive", value, "an existing MP4 file");
        return FALSE;
    }
    // The position in the list decides the camera: the first file goes to camera 1, the second to
    // camera 2.
    optionsOf(data).archivePaths.emplace_back(value);
    return TRUE;
}

gboolean onRecordingCache(const gchar *, const gchar *value, gpointer data, GError **error)
{
    if (!g_file_test(value, G_FILE_TEST_IS_DIR)) {
        setInvalid(error, "recording cache", value, "an existing folder");
        return FALSE;
    }
    optionsOf(data).recordingCache = value;
    return TRUE;
}

// RECORDED,MISSING for every camera, or CAMERA:RECORDED,MISSING for one.
gboolean onGaps(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // Unlike a time, gaps contain no colon of their own, so the first one always ends the camera.
    const gchar *colon = std::strchr(value, ':');
    gint64 camera = 0;
    if (!cameraOf("gaps", value, colon, camera, error))
        return FALSE;
    gchar **parts = g_strsplit(colon ? colon + 1 : value, ",", -1);
    gint64 seconds[2] = {0, 0};
    // The count is checked first, so both parts exist when they are read. "10,5" passes; "10",
    // "1,2,3", "0,5" and "10, 5", with its blank, do not.
    const bool valid = g_strv_length(parts) == 2
        && g_ascii_string_to_signed(parts[0], 10, 1, kMaxDurationSeconds, &seconds[0], nullptr)
        && g_ascii_string_to_signed(parts[1], 10, 1, kMaxDurationSeconds, &seconds[1], nullptr);
    g_strfreev(parts);
    if (!valid) {
        setInvalid(error, "gaps", value,
                   "RECORDED,MISSING in seconds, each 1 to " + std::to_string(kMaxDurationSeconds));
        return FALSE;
    }
    const Gaps gaps{static_cast<GstClockTime>(seconds[0]) * GST_SECOND,
                    static_cast<GstClockTime>(seconds[1]) * GST_SECOND};
    // "2:10,5" is stored for camera 2 alone, as 10 s recorded and 5 s missing; "10,5" is stored
    // for the cameras without gaps of their own.
    if (camera > 0)
        optionsOf(data).cameraGaps[static_cast<int>(camera)] = gaps;
    else
        optionsOf(data).gaps = gaps;
    return TRUE;
}

gboolean onLive(const gchar *, const gchar *, gpointer data, GError **)
{
    optionsOf(data).live = true;
    return TRUE;
}

// An empty name is refused because an empty user means that no account is required, both in
// completeOptions and in serve.
gboolean onUser(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // Basic authentication joins name and password with a colon.
    if (*value == '\0' || std::strchr(value, ':')) {
        setInvalid(error, "user", value, "a name without ':'");
        return FALSE;
    }
    optionsOf(data).account.user = value;
    return TRUE;
}

gboolean onPasswordFile(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // The exception is turned into a GError here because it must not pass through GLib's C code,
    // which called this function; parseOptions throws it again as an OptionError.
    try {
        optionsOf(data).account.password = readPasswordFile(value);
    } catch (const OptionError &unusable) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, unusable.what());
        return FALSE;
    }
    return TRUE;
}

gboolean onMaxSessions(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // This is only the upper limit wished for; serve lowers it when the process has too few
    // descriptors.
    return parseRange("session limit", value, 1, kMaxSessionLimit, optionsOf(data).maxSessions, error);
}

gboolean onAuthMethod(const gchar *, const gchar *value, gpointer data, GError **error)
{
    // The one method named replaces the default set instead of adding to it.
    const std::string method = value;
    if (method == "digest")
        optionsOf(data).account.methods = GST_RTSP_AUTH_DIGEST;
    else if (method == "basic")
        optionsOf(data).account.methods = GST_RTSP_AUTH_BASIC;
    else {
        setInvalid(error, "authentication method", value, "digest or basic");
        return FALSE;
    }
    return TRUE;
}

// What the options mean together; the password comes from the environment
// when no file gives it.
void completeOptions(ServerOptions &options)
{
    // Whether an account option was given is read from its value: a password or a changed set of
    // methods without a user has nothing to apply to.
    Account &account = options.account;
    const bool restricted = !account.user.empty();
    if (!restricted && !account.password.empty())
        throw OptionError("--password-file needs --user");
    if (!restricted && account.methods != Account().methods)
        throw OptionError("--auth-method needs --user");
    // The environment is consulted only when no file gave a password, so a file wins over the
    // variable. An unset variable and an empty one get different messages, as they are put right
    // differently.
    if (restricted && account.password.empty()) {
        const gchar *password = g_getenv(kPasswordVariable);
        if (!password)
            throw OptionError(std::string("--user needs a password: give --password-file or set ") + kPasswordVariable);
        if (*password == '\0')
            throw OptionError(std::string("empty password in ") + kPasswordVariable);
        account.password = password;
    }

    // Fewer archives than cameras are fine, as the rest get generated recordings, but more would
    // leave files that no camera serves. Two files therefore need at least "--cameras 2".
    if (options.archivePaths.size() > static_cast<size_t>(options.cameras))
        throw OptionError("--archive is given " + std::to_string(options.archivePaths.size()) + " times, for "
                          + std::to_string(options.cameras) + (options.cameras == 1 ? " camera" : " cameras"));
    // The maps are ordered by camera, so checking the highest key covers them all: with cameras 2
    // and 4 named and 3 served, camera 4 is reported.
    const auto checkNamed = [&options](const char *option, int camera) {
        if (camera > options.cameras)
            throw OptionError(std::string(option) + " names camera " + std::to_string(camera) + ", but "
                              + std::to_string(options.cameras) + (options.cameras == 1 ? " is" : " are") + " served");
    };
    if (!options.cameraGaps.empty())
        checkNamed("--gaps", options.cameraGaps.rbegin()->first);
    if (!options.cameraStarts.empty())
        checkNamed("--start", options.cameraStarts.rbegin()->first);

    // Only generated recordings can be checked now, since their length is an option. An archive's
    // length is known once it is open, and serve checks it then. A live camera has no recording to
    // fit.
    for (int camera = 1; camera <= options.cameras && !options.live; ++camera) {
        if (!options.archiveOf(camera).empty())
            continue;
        // Widened before multiplying, since 120 s is already 1.2e11 ns, more than an int holds.
        const auto duration = static_cast<GstClockTime>(options.recording.durationSeconds) * GST_SECOND;
        checkFitsClock({options.startOf(camera), duration, options.gapsOf(camera)});
    }

    if (!options.live)
        return;
    // The first entry that applies is the one reported, so the order here decides the message when
    // several conflict. Only JPEG is refused as a codec; a live camera may use H.264 or H.265.
    const struct
    {
        bool given;
        const char *option;
    } recordingOnly[] = {
        {!options.archivePaths.empty(), "--archive"},
        {options.gaps.recorded > 0 || !options.cameraGaps.empty(), "--gaps"},
        {options.numberedCameras, "--cameras"},
        {options.stream.audio, "--audio"},
        {options.stream.videoCodec == VideoCodec::Jpeg, "--video-codec jpeg"},
    };
    for (const auto &conflict : recordingOnly) {
        if (conflict.given)
            throw OptionError(std::string("--live cannot be combined with ") + conflict.option);
    }
}

// GOptionEntry wants a data pointer even for callbacks; this keeps the casts in one place.
gpointer callback(GOptionArgFunc function)
{
    // C++ leaves a cast from function to data pointer to the platform; POSIX systems support it.
    return reinterpret_cast<gpointer>(function);
}

} // namespace

// A start given for this camera wins over the common one.
GstClockTime ServerOptions::startOf(int camera) const
{
    const auto own = cameraStarts.find(camera);
    return own == cameraStarts.end() ? recordingStart : own->second;
}

Gaps ServerOptions::gapsOf(int camera) const
{
    const auto own = cameraGaps.find(camera);
    return own == cameraGaps.end() ? gaps : own->second;
}

// An empty result means that the camera gets a generated recording. With two files and three
// cameras, camera 2 gets the second file and camera 3 an empty string. Cameras count from 1: 0
// would index before the first file.
std::string ServerOptions::archiveOf(int camera) const
{
    return camera <= static_cast<int>(archivePaths.size()) ? archivePaths[static_cast<size_t>(camera - 1)]
                                                           : std::string();
}

// Called for generated recordings while options are parsed, and by serve for every recording once
// its length is known.
void checkFitsClock(const Timeline &timeline)
{
    if (!timeline.fitsClock())
        throw OptionError(kPastClockEnd);
}

ServerOptions parseOptions(int argc, char **argv)
{
    // The option group keeps the address of this object and the callbacks write through it, so it
    // has to stay in place until parsing is done.
    ServerOptions options;

    // The entries hold plain pointers into this text and the next, and GLib does not copy them, so
    // both strings must live until the parse is over.
    const std::string passwordFileHelp = "File whose first line, of at most " + std::to_string(kMaxPasswordBytes)
        + " bytes, is the password of --user; a pipe must give it within " + std::to_string(kPasswordWaitSeconds)
        + " s";
    const std::string maxSessionsHelp = "Sessions served at once, 1 to " + std::to_string(kMaxSessionLimit)
        + " (default " + std::to_string(kDefaultMaxSessions)
        + ", or fewer if the limit of open files holds fewer); more are answered 503, as is a session when too "
          "few files are left to open";
    // GLib finds the end of the table by the entry without a name, which has to stay last.
    const GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_CALLBACK, callback(onPort),
         "TCP port to listen on, 0 picks a free one (default 554)", "N"},
        {"width", 0, 0, G_OPTION_ARG_CALLBACK, callback(onWidth), "Video width in pixels (default 320)", "PIXELS"},
        {"height", 0, 0, G_OPTION_ARG_CALLBACK, callback(onHeight), "Video height in pixels (default 240)", "PIXELS"},
        {"framerate", 0, 0, G_OPTION_ARG_CALLBACK, callback(onFramerate), "Video frames per second (default 30)",
         "FPS"},
        {"audio", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, callback(onAudio),
         "Add an audio stream to the session", nullptr},
        {"video-codec", 0, 0, G_OPTION_ARG_CALLBACK, callback(onVideoCodec),
         "Video encoding: h264 or h265 (an archive keeps its own), or jpeg to serve it as JPEG "
         "(default h264)",
         "CODEC"},
        {"duration", 0, 0, G_OPTION_ARG_CALLBACK, callback(onDuration),
         "Length of the generated recording (default 120)", "SECONDS"},
        {"gop", 0, 0, G_OPTION_ARG_CALLBACK, callback(onGop),
         "Frames from one key frame to the next in the generated recording (default 30)", "FRAMES"},
        {"start", 0, 0, G_OPTION_ARG_CALLBACK, callback(onStart),
         "Wall-clock time the recording begins at, from 1900 on; with its length and gaps it must end by "
         "2192-04-10T23:47:16.854775807Z, where the stream clock ends (default 2025-12-15T09:00:00Z); "
         "CAMERA:UTC gives one camera a start of its own",
         "[CAMERA:]UTC"},
        {"cameras", 0, 0, G_OPTION_ARG_CALLBACK, callback(onCameras),
         "Serve this many cameras, 1 to 9, at /replay/RI1_CAM-<n>-VIDEO-1, all on the same wall clock; each "
         "generated recording shows its camera's number and each frame's time (default 1)",
         "N"},
        {"archive", 0, 0, G_OPTION_ARG_CALLBACK, callback(onArchive),
         "Serve this MP4 file with H.264 or H.265 video instead of generating a recording; given again, for the "
         "next camera",
         "FILE"},
        {"recording-cache", 0, 0, G_OPTION_ARG_CALLBACK, callback(onRecordingCache),
         "Keep generated recordings in this folder, named by their shape, and serve a kept one "
         "instead of generating it again",
         "FOLDER"},
        {"gaps", 0, 0, G_OPTION_ARG_CALLBACK, callback(onGaps),
         "Spread the recording over the wall clock: RECORDED seconds of it, then MISSING seconds "
         "without any, over and over; CAMERA:RECORDED,MISSING gives one camera gaps of its own",
         "[CAMERA:]RECORDED,MISSING"},
        {"live", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, callback(onLive),
         "Serve a live camera instead of a recording", nullptr},
        {"user", 0, 0, G_OPTION_ARG_CALLBACK, callback(onUser),
         "Only this user may watch; the password comes from --password-file, or else from "
         "the environment variable REPLAY_SERVER_PASSWORD",
         "NAME"},
        {"password-file", 0, 0, G_OPTION_ARG_CALLBACK, callback(onPasswordFile), passwordFileHelp.c_str(), "FILE"},
        {"auth-method", 0, 0, G_OPTION_ARG_CALLBACK, callback(onAuthMethod),
         "Offer only this authentication method: digest or basic (default both)", "METHOD"},
        {"max-sessions", 0, 0, G_OPTION_ARG_CALLBACK, callback(onMaxSessions), maxSessionsHelp.c_str(), "N"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    OptionContextPtr context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(),
                                 "Serves a recording over RTSP on 127.0.0.1 as an ONVIF replay archive.\n"
                                 "Without --archive, a test recording is generated into a temporary file;\n"
                                 "--width, --height, --framerate, --duration and --gop shape it.\n"
                                 "With --live, a live camera is served instead, shaped by --width, --height\n"
                                 "and --framerate.\n"
                                 "A PLAY whose Scale or Speed is not a number is answered 400; a rate (Scale\n"
                                 "times Speed) of a magnitude outside 0.001 to 1e9, infinite ones included, is\n"
                                 "played at the nearer bound, which the answer gives.");

    // A named main group is the only way to hand our callbacks their user data.
    GOptionGroup *group
        = g_option_group_new("replay-server", "Server options", "Show server options", &options, nullptr);
    g_option_group_add_entries(group, entries);
    // The context takes over the group here and frees it with itself, so the group is not released
    // separately.
    g_option_context_set_main_group(context.get(), group);
    // With this group, a successful parse also initializes GStreamer, which is why gst_init is not
    // called before serve uses it. It also accepts GStreamer's own options.
    g_option_context_add_group(context.get(), gst_init_get_option_group());

    GError *rawError = nullptr;
    // The parser removes the options it handles from argv and lowers argc, so afterwards anything
    // beyond the program's name is an argument nobody asked for.
    const gboolean parsed = g_option_context_parse(context.get(), &argc, &argv, &rawError);
    // Takes ownership before the checks, so the error is freed when the throw below leaves the
    // function.
    const ErrorPtr error(rawError);
    if (!parsed)
        throw OptionError(error->message);
    if (argc > 1)
        throw OptionError(std::string("unexpected argument '") + argv[1] + "'");
    // Reached only when each option is valid by itself.
    completeOptions(options);
    return options;
}

} // namespace replay
