#pragma once

#include "accounts.h"
#include "descriptors.h"
#include "streamsettings.h"
#include "timeline.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace replay {

struct ServerOptions
{
    std::uint16_t port = 554;
    StreamSettings stream;
    RecordingSettings recording;
    // Wall-clock time of the first frame, in nanoseconds since 1900, of every camera without a
    // start of its own.
    GstClockTime recordingStart = kDefaultRecordingStart;
    std::map<int, GstClockTime> cameraStarts;
    // Cameras served, each at a mount of its own, all on the same wall clock.
    int cameras = 1;
    // Asked for with --cameras: each generated recording shows its camera's number.
    bool numberedCameras = false;
    // The archives of the first cameras, in order; the others' recordings are generated at start-up.
    std::vector<std::string> archivePaths;
    // Where generated recordings are kept for later starts; empty keeps none.
    std::string recordingCache;
    // Of every camera without gaps of its own.
    Gaps gaps;
    std::map<int, Gaps> cameraGaps;
    // A live camera instead of a recording.
    bool live = false;
    Account account;
    // Sessions served at once, before the descriptor limit lowers it.
    int maxSessions = kDefaultMaxSessions;

    // Cameras count from 1.
    GstClockTime startOf(int camera) const;
    Gaps gapsOf(int camera) const;
    // Empty for a camera whose recording is generated.
    std::string archiveOf(int camera) const;
};

constexpr int kMaxCameras = 9;

// Thrown for any unusable command line; the message is meant for the user.
class OptionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Throws OptionError when the recording on this timeline would end past the clock's last instant.
void checkFitsClock(const Timeline &timeline);

// Also initialises GStreamer, which owns the --gst-* options.
// Prints help and exits when asked to.
ServerOptions parseOptions(int argc, char **argv);

} // namespace replay
