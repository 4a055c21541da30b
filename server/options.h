#pragma once

#include "streamsettings.h"

#include <cstdint>
#include <stdexcept>

namespace replay {

struct ServerOptions {
    std::uint16_t port = 554;
    StreamSettings stream;
};

// Thrown for any unusable command line; the message is meant for the user.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Also initialises GStreamer, which owns the --gst-* options.
// Prints help and exits when asked to.
ServerOptions parseOptions(int argc, char** argv);

} // namespace replay
