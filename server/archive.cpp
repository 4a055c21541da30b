/*
 * Makes or opens an MP4 recording and checks by prerolling it that it can be served. Both
 * constructors end in probe(), which fills in the duration and the codec. The generating one first
 * settles m_path, as a cached name, an unnamed file or a temporary one, and generate() then runs
 * an encoding pipeline into that path. A bus watch quits the caller's main loop at the end of the
 * stream or on an error; a loop quit by anyone else counts as an interruption, after which nothing
 * is kept or probed. Failures leave as ArchiveError.
 */
#include "archive.h"

#include "handles.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>

namespace replay {

namespace {

using PipelinePtr = std::unique_ptr<GstElement, Releaser<gst_object_unref>>;

// Bounds the wait in probe(), so that a file which neither prerolls nor fails cannot block the
// constructor for good.
constexpr GstClockTime kProbeTimeout = 10 * GST_SECOND;

// Shared by generate() and its bus watch. It lives on generate()'s stack, so the watch has to be
// removed before that returns. If the loop ends with `finished` false and `error` empty, somebody
// else quit it.
struct GenerationState
{
    GMainLoop *loop = nullptr;
    bool finished = false;
    std::string error;
};

gboolean onGenerationMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto &state = *static_cast<GenerationState *>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        state.finished = true;
        g_main_loop_quit(state.loop);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *rawError = nullptr;
        gst_message_parse_error(message, &rawError, nullptr);
        const ErrorPtr error(rawError);
        state.error = error->message;
        g_main_loop_quit(state.loop);
    }
    // The watch stays installed even after the last message, as generate() removes it by its id.
    return G_SOURCE_CONTINUE;
}

// B-frames and a fixed GOP without scene-cut key frames give clients a
// predictable frame structure for trick modes. JPEG is served from an H.264 recording.
std::string encoderDescription(VideoCodec codec, int gopFrames)
{
    // The interval is counted in frames: 50 at 25 frames a second puts a key frame every 2
    // seconds. With scene cuts off, the longest interval allowed is also the one that occurs.
    if (codec == VideoCodec::H265) {
        // Closed GOPs, as x264 makes them: every key frame is one a decoder can start at.
        return " ! x265enc speed-preset=ultrafast key-int-max=" + std::to_string(gopFrames)
            + " option-string=bframes=2:b-adapt=0:scenecut=0:open-gop=0 ! h265parse";
    }
    return " ! x264enc speed-preset=ultrafast bframes=2 b-adapt=false option-string=scenecut=0 key-int-max="
        + std::to_string(gopFrames);
}

std::string recordingDescription(const StreamSettings &stream, const RecordingSettings &recording)
{
    // The frame count is what ends the stream: 60 seconds at 25 frames a second give 1500 buffers,
    // then the end of stream that generate() waits for.
    std::ostringstream description;
    // The moving ball and the date overlay make every frame differ, so a
    // viewer can tell where in the recording a picture comes from.
    description << "videotestsrc pattern=ball num-buffers=" << recording.durationSeconds * stream.framerate
                << " ! video/x-raw,format=I420,width=" << stream.width << ",height=" << stream.height
                << ",framerate=" << stream.framerate << "/1"
                << " ! timeoverlay name=overlay show-times-as-dates=true time-mode=reference-timestamp";
    // With several cameras side by side, a person can tell them apart and see that they are in step.
    if (recording.camera > 0)
        description << " datetime-format=\"%F %T.%f\" ! textoverlay text=\"Camera " << recording.camera
                    << "\" font-desc=\"Sans Bold 20\" halignment=right valignment=top";
    // The sink gets no location here. generate() sets it as a property, so a path with spaces or
    // quotes never passes through the parser of this description.
    description << encoderDescription(stream.videoCodec, recording.gopFrames) << " ! mp4mux ! filesink name=sink";
    return description.str();
}

// GLib adds microseconds while GStreamer counts nanoseconds: 3 s is 3000000000, divided by 1000 to
// 3000000. Anything below a microsecond is dropped. The caller releases the result.
GDateTime *dateTimeSince1900(GstClockTime time)
{
    GDateTime *epoch = g_date_time_new_utc(1900, 1, 1, 0, 0, 0);
    GDateTime *result = g_date_time_add(epoch, static_cast<GTimeSpan>(time / GST_USECOND));
    g_date_time_unref(epoch);
    return result;
}

// Labels the reference timestamps the overlay shows.
GstStaticCaps wallClockCaps = GST_STATIC_CAPS("timestamp/x-replay-wall-clock");

// Each frame shows its time on the wall clock, holes included, counted from
// the overlay's epoch: the origin.
GstPadProbeReturn stampWallClock(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    // Runs on the streaming thread for each buffer entering the overlay. The origin is subtracted
    // because the overlay adds the time to its epoch, which showWallClock() sets to that same
    // origin.
    const auto &timeline = *static_cast<const Timeline *>(data);
    GstBuffer *frame = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GstCaps *caps = gst_static_caps_get(&wallClockCaps);
    gst_buffer_add_reference_timestamp_meta(frame, caps, timeline.wallClockOf(GST_BUFFER_PTS(frame)) - timeline.origin,
                                            GST_CLOCK_TIME_NONE);
    gst_caps_unref(caps);
    // Making the buffer writable may have replaced it with a copy and given up the old one, so the
    // probe has to hand the new pointer on.
    info->data = frame;
    return GST_PAD_PROBE_OK;
}

// The overlay picks the timestamp to show by its caps, so it must be given the same ones
// stampWallClock() attaches.
void showWallClock(GstElement *overlay, const Timeline &timeline)
{
    GDateTime *epoch = dateTimeSince1900(timeline.origin);
    GstCaps *caps = gst_static_caps_get(&wallClockCaps);
    g_object_set(overlay, "datetime-epoch", epoch, "reference-timestamp-caps", caps, nullptr);
    gst_caps_unref(caps);
    g_date_time_unref(epoch);
    GstPad *pad = gst_element_get_static_pad(overlay, "video_sink");
    // The probe owns a copy of the timeline, deleted when the probe goes, so it does not depend on
    // how long the caller's lives.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampWallClock, new Timeline(timeline),
                      [](gpointer data) { delete static_cast<Timeline *>(data); });
    gst_object_unref(pad);
}

// Everything the generated pictures depend on, so that no two shapes share a name.
std::string cachedName(const StreamSettings &stream, const RecordingSettings &recording, const Timeline &timeline)
{
    // A setting that changes the pictures must be added here too, or a kept file of the old shape
    // would be opened for the new one. For example, H.264 at 640x480, 25 frames a second, 60
    // seconds and a GOP of 50 starts "h264-640x480-25fps-60s-gop50-", followed by the origin and
    // the gaps.
    std::ostringstream name;
    name << (stream.videoCodec == VideoCodec::H265 ? "h265" : "h264") << '-' << stream.width << 'x' << stream.height
         << '-' << stream.framerate << "fps-" << recording.durationSeconds << "s-gop" << recording.gopFrames << '-'
         << timeline.origin << '-' << timeline.gaps.recorded << '-' << timeline.gaps.missing;
    if (recording.camera > 0)
        name << "-camera" << recording.camera;
    name << ".mp4";
    return name.str();
}

std::string readError(const std::string &path, const std::string &reason)
{
    return "cannot read archive '" + path + "': " + reason;
}

} // namespace

// m_file stays -1 for a given file, so the destructor has nothing to close and the file is left as
// it was.
Archive::Archive(std::string path)
    : m_path(std::move(path))
{
    probe();
}

Archive::Archive(const StreamSettings &stream, const RecordingSettings &recording, const Timeline &timeline,
                 GMainLoop *loop, const std::string &cacheFolder)
{
    try {
        if (cacheFolder.empty())
            generate(stream, recording, timeline, loop);
        else
            generateInto(cacheFolder, stream, recording, timeline, loop);
        // An interrupted recording was never completed, so it is not read, and the duration stays
        // GST_CLOCK_TIME_NONE.
        if (!m_interrupted)
            probe();
    } catch (const ArchiveError &) {
        // The destructor does not run for a constructor that throws.
        if (m_file >= 0)
            g_close(m_file, nullptr);
        throw;
    }
}

Archive::~Archive()
{
    // Closing the descriptor lets an unnamed recording's storage go; one that was linked into the
    // cache folder keeps its name and stays.
    if (m_file >= 0)
        g_close(m_file, nullptr);
}

void Archive::holdUnnamed(int file)
{
    // Read and written through the descriptor's name, which lives as long as it is open.
    m_file = file;
    // With descriptor 7 the path is "/proc/self/fd/7". It means this file only within this
    // process, and only until m_file is closed.
    m_path = "/proc/self/fd/" + std::to_string(file);
}

void Archive::generateInto(const std::string &cacheFolder, const StreamSettings &stream,
                           const RecordingSettings &recording, const Timeline &timeline, GMainLoop *loop)
{
    const std::string kept = cacheFolder + G_DIR_SEPARATOR_S + cachedName(stream, recording, timeline);
    // The name alone decides that a kept recording fits; the constructor still probes it
    // afterwards.
    if (g_file_test(kept.c_str(), G_FILE_TEST_IS_REGULAR)) {
        m_path = kept;
        return;
    }
    // Written unnamed and linked under its name once whole, so that a server starting beside this
    // one never opens a half-written recording, and one killed meanwhile leaves nothing.
    const int file = g_open(cacheFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These two errors are how a file system or kernel without O_TMPFILE answers, and they lead to
    // generateAside(). Any other, such as a missing folder, is final.
    if (file < 0 && errno != EOPNOTSUPP && errno != EISDIR)
        throw ArchiveError("cannot create the recording in '" + cacheFolder + "': " + g_strerror(errno));
    if (file < 0) {
        generateAside(kept, cacheFolder, stream, recording, timeline, loop);
        return;
    }
    holdUnnamed(file);
    // Has to finish before the link is made. The link follows the /proc entry, a symbolic link, to
    // the recording itself, and m_path goes on naming the open descriptor.
    generate(stream, recording, timeline, loop);
    // Another server may have kept the same recording meanwhile; either serves.
    if (!m_interrupted && linkat(AT_FDCWD, m_path.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) != 0
        && errno != EEXIST)
        throw ArchiveError("cannot keep the recording in '" + cacheFolder + "': " + g_strerror(errno));
}

// For file systems without unnamed files: written under a name of its own and renamed once
// whole. A server killed meanwhile leaves that name behind.
void Archive::generateAside(const std::string &kept, const std::string &cacheFolder, const StreamSettings &stream,
                            const RecordingSettings &recording, const Timeline &timeline, GMainLoop *loop)
{
    // g_mkstemp() fills in the X's in place. The name lies in the same folder as the final one, so
    // the rename stays within one file system and replaces the name in one step.
    std::string part = kept + ".XXXXXX";
    const int file = g_mkstemp(part.data());
    if (file < 0)
        throw ArchiveError("cannot create the recording in '" + cacheFolder + "': " + g_strerror(errno));
    // Only the unique name is needed: the pipeline's sink opens the file again by its path.
    g_close(file, nullptr);
    m_path = part;
    try {
        generate(stream, recording, timeline, loop);
    } catch (const ArchiveError &) {
        g_unlink(part.c_str());
        throw;
    }
    if (m_interrupted) {
        g_unlink(part.c_str());
        return;
    }
    if (g_rename(part.c_str(), kept.c_str()) != 0) {
        // Taken before g_unlink(), which may overwrite errno.
        const std::string reason = g_strerror(errno);
        g_unlink(part.c_str());
        throw ArchiveError("cannot keep the recording in '" + cacheFolder + "': " + reason);
    }
    m_path = kept;
}

void Archive::generate(const StreamSettings &stream, const RecordingSettings &recording, const Timeline &timeline,
                       GMainLoop *loop)
{
    // An empty path means no cache folder was given; generateInto() and generateAside() set one
    // before they call this.
    if (m_path.empty()) {
        gchar *rawPath = nullptr;
        GError *openError = nullptr;
        const int file = g_file_open_tmp("replay-server-XXXXXX.mp4", &rawPath, &openError);
        const ErrorPtr error(openError);
        if (file < 0)
            throw ArchiveError(std::string("cannot create the recording: ") + error->message);
        // Unlinked at once, the recording goes with the server however it ends.
        g_unlink(rawPath);
        g_free(rawPath);
        holdUnnamed(file);
    }

    GError *rawError = nullptr;
    PipelinePtr pipeline(gst_parse_launch(recordingDescription(stream, recording).c_str(), &rawError));
    const ErrorPtr parseError(rawError);
    // The parser can return a pipeline and still report an error, so both are checked.
    if (!pipeline || parseError)
        throw ArchiveError(std::string("cannot create the recording: ")
                           + (parseError ? parseError->message : "no pipeline"));

    const PipelinePtr overlay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "overlay"));
    showWallClock(overlay.get(), timeline);
    const PipelinePtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(sink.get(), "location", m_path.c_str(), nullptr);

    GenerationState state;
    state.loop = loop;
    const GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    const guint watch = gst_bus_add_watch(bus.get(), onGenerationMessage, &state);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    g_main_loop_run(loop);
    // Stops the streaming threads before the watch and the state it points to go away.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    g_source_remove(watch);

    if (!state.error.empty())
        throw ArchiveError("cannot create the recording: " + state.error);
    // Reaching this line without an end of stream means the loop was quit from outside.
    m_interrupted = !state.finished;
}

// Takes its messages straight from the bus, so unlike generate() it needs no main loop and blocks
// the calling thread until the file prerolls, fails or times out.
void Archive::probe()
{
    PipelinePtr pipeline(gst_pipeline_new(nullptr));
    GstElement *source = gst_element_factory_make("filesrc", nullptr);
    GstElement *demuxer = gst_element_factory_make("qtdemux", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    if (!source || !demuxer || !sink)
        throw ArchiveError(readError(m_path, "missing GStreamer elements"));
    gst_bin_add_many(GST_BIN(pipeline.get()), source, demuxer, sink, nullptr);
    gst_element_link(source, demuxer);
    g_object_set(source, "location", m_path.c_str(), nullptr);
    // Only a video pad the server can send may link, so prerolling proves the file has one.
    struct Track
    {
        // The handlers below reach this from the streaming thread through a pointer to the stack,
        // so the pipeline must be back in the NULL state before probe() returns.
        GstElement *sink;
        VideoCodec codec;
    } track{sink, VideoCodec::H264};
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                         auto &track = *static_cast<Track *>(data);
                         VideoCodec codec = VideoCodec::H264;
                         GstPad *sinkPad = gst_element_get_static_pad(track.sink, "sink");
                         // The first track that links wins. The codec goes into a local first, so
                         // a later track that is not linked cannot change the one recorded.
                         if (recordedVideoCodec(pad, codec) && !gst_pad_is_linked(sinkPad)
                             && gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK)
                             track.codec = codec;
                         gst_object_unref(sinkPad);
                     }),
                     &track);
    g_signal_connect(demuxer, "no-more-pads", G_CALLBACK(+[](GstElement *demuxer, gpointer data) {
                         GstPad *sinkPad = gst_element_get_static_pad(static_cast<GstElement *>(data), "sink");
                         // With nothing linked the sink would never preroll; posting an error ends
                         // the wait at once instead of after the timeout.
                         if (!gst_pad_is_linked(sinkPad))
                             GST_ELEMENT_ERROR(demuxer, STREAM, WRONG_TYPE, ("no H.264 or H.265 video track"),
                                               (nullptr));
                         gst_object_unref(sinkPad);
                     }),
                     sink);

    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    const GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus.get(), kProbeTimeout, static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    std::string failure;
    if (!message) {
        failure = "timed out reading it";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *rawError = nullptr;
        gst_message_parse_error(message, &rawError, nullptr);
        const ErrorPtr error(rawError);
        failure = error->message;
    } else {
        // Both a failed query and a duration of 0 end as "unknown duration", leaving m_duration
        // and m_videoCodec at their defaults.
        gint64 duration = -1;
        if (gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &duration) && duration > 0) {
            m_duration = static_cast<GstClockTime>(duration);
            m_videoCodec = track.codec;
        } else {
            failure = "unknown duration";
        }
    }
    if (message)
        gst_message_unref(message);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!failure.empty())
        throw ArchiveError(readError(m_path, failure));
}

bool recordedVideoCodec(GstPad *pad, VideoCodec &codec)
{
    // A pad without negotiated caps counts as not sendable. `codec` is written only when the
    // result is true, so callers keep their own default otherwise.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return false;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    const bool h264 = gst_structure_has_name(structure, "video/x-h264");
    const bool h265 = gst_structure_has_name(structure, "video/x-h265");
    // The structure belongs to the caps, so both names are compared before this.
    gst_caps_unref(caps);
    if (h264 || h265)
        codec = h265 ? VideoCodec::H265 : VideoCodec::H264;
    return h264 || h265;
}

} // namespace replay
