#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Monotonic nanoseconds, the one clock every figure is taken on.
int64_t nowNs();

// A rectangle inside a window, in the window's coordinates.
struct PixelRect
{
    int x = 0, y = 0, w = 0, h = 0;
};

// Polls a window region on a thread of its own until it shows a frame; the owner keeps its
// event loop running meanwhile.
class FrameWatcher
{
public:
    FrameWatcher(unsigned long window, PixelRect region);
    ~FrameWatcher();
    bool done() const { return seenAt.load() != 0; }
    int64_t frameTime() const { return seenAt.load(); }

private:
    std::atomic<int64_t> seenAt{0};
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// CPU time (user + system) of a process, in seconds, from /proc/PID/stat.
double processCpuSeconds(long pid);
// Peak resident memory (VmHWM) of a process, and its resident memory now (VmRSS), in KiB.
long peakRssKib(long pid);
long rssKib(long pid);
