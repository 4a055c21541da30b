#pragma once

#include <cstddef>
#include <string>

namespace replay {

// The longest password a file may give, and how long a pipe may take to give it.
constexpr std::size_t kMaxPasswordBytes = 4096;
constexpr int kPasswordWaitSeconds = 10;

// The first line of the file, without its line end; a regular file, or a pipe that delivers the
// line, or its end, within kPasswordWaitSeconds. Throws OptionError, whose message never quotes
// the contents.
std::string readPasswordFile(const std::string &path);

} // namespace replay
