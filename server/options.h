#pragma once

#include "accounts.h"
#include "descriptors.h"
#include "streamsettings.h"
#include "timeline.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace replay {

struct ServerOptions
{
    std::uint16_t port = 554;
    StreamSettings stream;
    RecordingSettings recording;
    // Wall-clock time of the first frame, in nanoseconds since 1900.
    GstClockTime recordingStart = kDefaultRecordingStart;
    // Empty when the recording is generated at start-up.
    std::string archivePath;
    // Where generated recordings are kept for later starts; empty keeps none.
    std::string recordingCache;
    Gaps gaps;
    // A live camera instead of a recording.
    bool live = false;
    Account account;
    // Sessions served at once, before the descriptor limit lowers it.
    int maxSessions = kDefaultMaxSessions;
};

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
