#include "passwordfile.h"

#include "options.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace replay {

namespace {

OptionError unreadable(const std::string &path, const std::string &reason)
{
    return OptionError("cannot read password file '" + path + "': " + reason);
}

// Closes the file however reading it ends.
struct OpenFile
{
    int descriptor;
    ~OpenFile()
    {
        if (descriptor >= 0)
            g_close(descriptor, nullptr);
    }
};

// Up to the first line end, or the end of the file, but no further than the longest password
// with a carriage return and a byte more: a file without line ends, such as a device, is never
// read whole.
std::string readFirstLine(const std::string &path, int descriptor)
{
    const gint64 deadline = g_get_monotonic_time() + kPasswordWaitSeconds * G_USEC_PER_SEC;
    std::string line;
    char buffer[512];
    while (line.size() <= kMaxPasswordBytes + 1) {
        // Waits for a pipe's writer, which may come later than the server, or not at all.
        pollfd readable{descriptor, POLLIN, 0};
        const gint64 left = deadline - g_get_monotonic_time();
        const int ready = left > 0 ? poll(&readable, 1, static_cast<int>((left + 999) / 1000)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw unreadable(path, g_strerror(errno));
        if (ready == 0)
            throw unreadable(path, "no line came within " + std::to_string(kPasswordWaitSeconds) + " s");
        const ssize_t length = read(descriptor, buffer, sizeof buffer);
        if (length < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (length < 0)
            throw unreadable(path, g_strerror(errno));
        if (length == 0)
            return line;
        const std::string chunk(buffer, static_cast<size_t>(length));
        const size_t end = chunk.find('\n');
        line += chunk.substr(0, end);
        if (end != std::string::npos)
            return line;
    }
    return line;
}

} // namespace

std::string readPasswordFile(const std::string &path)
{
    // Not blocking, so that opening a pipe does not wait for its writer.
    const OpenFile file{g_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0)};
    if (file.descriptor < 0)
        throw unreadable(path, g_strerror(errno));
    std::string password = readFirstLine(path, file.descriptor);
    while (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.size() > kMaxPasswordBytes)
        throw OptionError("invalid password file '" + path + "': its first line holds more than "
                          + std::to_string(kMaxPasswordBytes) + " bytes");
    if (password.find('\0') != std::string::npos)
        throw OptionError("invalid password file '" + path + "': its first line holds a NUL byte");
    if (password.empty())
        throw OptionError("empty password in '" + path + "'");
    return password;
}

} // namespace replay
