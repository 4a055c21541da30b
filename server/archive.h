#pragma once

#include "streamsettings.h"
#include "timeline.h"

#include <gst/gst.h>

#include <stdexcept>
#include <string>

namespace replay {

// The archive cannot be made or read; the message is meant for the user.
class ArchiveError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An MP4 file with an H.264 or H.265 video track, either given or generated
// into a file without a name that lives as long as this object.
class Archive
{
public:
    // Opens an existing file.
    explicit Archive(std::string path);
    // Generates a recording whose pictures show their times on `timeline`;
    // runs the default main context meanwhile, so returns early, with
    // interrupted() true, when `loop` is quit. Given a cache folder, the
    // recording is kept there under a name made of its shape, and one
    // already kept is opened instead of generated.
    Archive(const StreamSettings &stream, const RecordingSettings &recording, const Timeline &timeline, GMainLoop *loop,
            const std::string &cacheFolder = {});
    ~Archive();

    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    const std::string &path() const { return m_path; }
    GstClockTime duration() const { return m_duration; }
    // H264 or H265.
    VideoCodec videoCodec() const { return m_videoCodec; }
    bool interrupted() const { return m_interrupted; }

private:
    void generate(const StreamSettings &stream, const RecordingSettings &recording, const Timeline &timeline,
                  GMainLoop *loop);
    void generateInto(const std::string &cacheFolder, const StreamSettings &stream, const RecordingSettings &recording,
                      const Timeline &timeline, GMainLoop *loop);
    void generateAside(const std::string &kept, const std::string &cacheFolder, const StreamSettings &stream,
                       const RecordingSettings &recording, const Timeline &timeline, GMainLoop *loop);
    void holdUnnamed(int file);
    void probe();

    std::string m_path;
    // The open file of an unnamed recording, or -1.
    int m_file = -1;
    bool m_interrupted = false;
    GstClockTime m_duration = GST_CLOCK_TIME_NONE;
    VideoCodec m_videoCodec = VideoCodec::H264;
};

// Whether a demuxer's pad carries video the server can send as it is, and in which codec.
bool recordedVideoCodec(GstPad *pad, VideoCodec &codec);

} // namespace replay
