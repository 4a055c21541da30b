/*
 * Supplies the harness with its clock, its check for a picture on screen and its memory and CPU
 * readings. A FrameWatcher's thread opens its own X connection, grabs the region through a
 * RegionGrabber and stores the time once looksLikeFrame accepts the pixels. The grabber prefers
 * shared memory and falls back to plain image requests; X errors reach it through one flag for the
 * whole process. The process readings parse text under /proc.
 */
#include "xgrab.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool looksLikeFrame(const XImage *image)
{
    // A failed grab may be passed straight in. Rows are read as 32-bit pixels below, so other
    // depths are turned away.
    if (!image || image->bits_per_pixel != 32)
        return false;
    // Every other pixel is enough: the ball and the text span many pixels.
    long dark = 0, bright = 0, total = 0;
    for (int y = 0; y < image->height; y += 2) {
        const auto *row = reinterpret_cast<const uint32_t *>(image->data + long(y) * image->bytes_per_line);
        for (int x = 0; x < image->width; x += 2) {
            const uint32_t p = row[x];
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            // Green weighs most: pure green gives 153, not bright, while yellow gives 229.
            const int luma = (r * 3 + g * 6 + b) / 10;
            dark += luma < 40;
            bright += luma > 180;
            ++total;
        }
    }
    // Of 2500 samples, at least 750 must be dark and from 6 to 1249 bright.
    return total > 0 && dark * 10 >= total * 3 && bright >= 6 && bright * 10 < total * 5;
}

struct RegionGrabber::ShmInfo
{
    XShmSegmentInfo info{};
};

namespace {
bool xErrorSeen = false;
// Xlib's default handler ends the process; this one only notes the error, so a window that cannot
// be read yet costs one grab.
int ignoreXError(Display *, XErrorEvent *)
{
    xErrorSeen = true;
    return 0;
}
} // namespace

RegionGrabber::RegionGrabber(Display *display, Window window, PixelRect region)
    : display(display)
    , window(window)
    , region(region)
{
    XSetErrorHandler(ignoreXError);
    // Returning early leaves shared false, and grab then asks for a new image each time.
    if (!XShmQueryExtension(display))
        return;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return;
    shm = new ShmInfo;
    // Only describes the image; its row length gives the segment's size, and the pixels are hooked
    // up after that.
    image = XShmCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr, &shm->info,
                            unsigned(region.w), unsigned(region.h));
    if (!image)
        return;
    shm->info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
    shm->info.shmaddr = image->data = static_cast<char *>(shmat(shm->info.shmid, nullptr, 0));
    shm->info.readOnly = False;
    XShmAttach(display, &shm->info);
    // The server must have attached before the segment's id is removed on the next line.
    XSync(display, False);
    shmctl(shm->info.shmid, IPC_RMID, nullptr); // freed once both sides detach
    shared = true;
}

RegionGrabber::~RegionGrabber()
{
    if (shared) {
        XShmDetach(display, &shm->info);
        // The pixels belong to the segment, which shmdt gives back, so the image lets go of them
        // first.
        image->data = nullptr;
        XDestroyImage(image);
        shmdt(shm->info.shmaddr);
    } else if (image) {
        XDestroyImage(image);
    }
    delete shm;
}

// The grabber keeps ownership: the image is good until the next grab, which overwrites or frees
// it.
const XImage *RegionGrabber::grab()
{
    xErrorSeen = false;
    if (shared) {
        if (!XShmGetImage(display, window, image, region.x, region.y, AllPlanes))
            return nullptr;
        XSync(display, False);
        return xErrorSeen ? nullptr : image;
    }
    if (image)
        XDestroyImage(image);
    image = XGetImage(display, window, region.x, region.y, unsigned(region.w), unsigned(region.h), AllPlanes, ZPixmap);
    // Errors arrive asynchronously; the flag means something only after this round trip.
    XSync(display, False);
    return xErrorSeen ? nullptr : image;
}

FrameWatcher::FrameWatcher(unsigned long window, PixelRect region)
{
    worker = std::thread([this, window, region] {
        Display *display = XOpenDisplay(nullptr);
        if (!display)
            return;
        {
            // The inner block ends the grabber, which still needs the connection, before the
            // display is closed.
            RegionGrabber grabber(display, Window(window), region);
            while (!stopping.load()) {
                if (looksLikeFrame(grabber.grab())) {
                    seenAt.store(nowNs());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        XCloseDisplay(display);
    });
}

FrameWatcher::~FrameWatcher()
{
    stopping.store(true);
    worker.join();
}

double processCpuSeconds(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; fields restart after its closing parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the parenthesis and the space, so in "12 (my app) S 1" the first field read is "S",
    // number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // The kernel counts in clock ticks: 250 of them at 100 a second are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

namespace {

// The field name includes its colon. From "VmRSS:  1234 kB" stol skips the blanks and stops at the
// unit, giving 1234; -1 means no such line, as when the process is gone.
long statusKib(long pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

} // namespace

long peakRssKib(long pid)
{
    return statusKib(pid, "VmHWM:");
}

long rssKib(long pid)
{
    return statusKib(pid, "VmRSS:");
}
