#include "descriptors.h"

#include <glib.h>

#include <sys/resource.h>

#include <climits>

namespace replay {

namespace {

// Each entry of /proc/self/fd is an open descriptor; reading it takes one more.
int openDescriptors()
{
    GDir *folder = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!folder)
        return INT_MAX;
    int count = 0;
    while (g_dir_read_name(folder))
        ++count;
    g_dir_close(folder);
    return count - 1;
}

} // namespace

int descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return 0;
    return static_cast<int>(limit.rlim_cur);
}

int freeDescriptors()
{
    const int limit = descriptorLimit();
    if (limit == 0)
        return INT_MAX;
    const int open = openDescriptors();
    return open >= limit ? 0 : limit - open;
}

} // namespace replay
