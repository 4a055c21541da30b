// Times an external program under X: until its window maps, until the window (or its stdout)
// shows the first frame, then its CPU use and peak memory.
#include "launch.h"

#include "xgrab.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both numbers must be read for a true result. From "12" alone, a is already written but the
// answer is false, so a half-given --click leaves the click off.
bool parsePair(const char *text, int *a, int *b)
{
    return std::sscanf(text, "%d,%d", a, b) == 2;
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double ms(int64_t ns)
{
    return double(ns) / 1e6;
}

} // namespace

// Returns 2 when the run could not be set up and 0 once the figures are printed, even if no frame
// came, so a caller has to read "ok" in the output.
int runLaunch(int argc, char **argv)
{
    bool hasClick = false, hasRegion = false, fromPipe = false;
    int clickX = 0, clickY = 0;
    PixelRect region;
    double cpuSeconds = 0, settle = 1.0, timeout = 30, clickDelay = 0.3;
    int i = 0;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--click") {
            hasClick = parsePair(value, &clickX, &clickY);
            ++i;
        } else if (option == "--region") {
            hasRegion = std::sscanf(value, "%d,%d,%d,%d", &region.x, &region.y, &region.w, &region.h) == 4;
            ++i;
        } else if (option == "--cpu") {
            cpuSeconds = std::atof(value);
            ++i;
        } else if (option == "--settle") {
            settle = std::atof(value);
            ++i;
        } else if (option == "--timeout") {
            timeout = std::atof(value);
            ++i;
        } else if (option == "--click-delay") {
            clickDelay = std::atof(value);
            ++i;
        } else if (option == "--pipe") {
            fromPipe = true;
        }
    }
    // Without "--", i has reached argc, or argc + 1 after a last option that takes a value; with
    // nothing after "--" it is argc - 1.
    if (i >= argc - 1) {
        std::fprintf(stderr, "launch: no command after --\n");
        return 2;
    }
    char **command = argv + i + 1;

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "launch: no X display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    // Selected and synced before the fork, so that a program that maps its window at once is still
    // noticed.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    int pipeFds[2] = {-1, -1};
    if (fromPipe && pipe(pipeFds) != 0)
        return 2;

    // Taken before the fork, so process creation and exec count in the figures.
    const int64_t start = nowNs();
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A process group of its own lets the signals sent to -child below reach helpers the
        // program starts.
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(fromPipe ? pipeFds[1] : devNull, 1);
        execvp(command[0], command);
        // _exit skips the exit handlers and the unflushed stdio buffers that fork copied from the
        // parent.
        _exit(127);
    }
    // A read reports the end of the pipe only when no write end is open, so keeping this one would
    // leave drain.join() waiting for ever.
    if (fromPipe)
        close(pipeFds[1]);

    int64_t mappedAt = 0, clickedAt = 0;
    std::atomic<int64_t> frameAt{0};
    std::thread drain;
    if (fromPipe) {
        // The first bytes of raw video on stdout are the first decoded frame; the rest is drained.
        drain = std::thread([&frameAt, fd = pipeFds[0]] {
            std::vector<char> buffer(1 << 20);
            ssize_t got;
            // Reading goes on after the first frame, since a full pipe would block the program and
            // lower its CPU figure.
            while ((got = read(fd, buffer.data(), buffer.size())) > 0)
                if (!frameAt.load())
                    frameAt.store(nowNs());
            close(fd);
        });
    }

    Window window = 0;
    // One limit covers both waits: with 30 s and a window that maps after 4 s, 26 s remain for the
    // click delay and the frame.
    const int64_t deadline = start + int64_t(timeout * 1e9);
    if (!fromPipe) {
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        while (!window && nowNs() < deadline) {
            // Events that Xlib has already read from the socket do not wake poll, so its queue is
            // emptied first. The 5 ms limit on poll keeps the deadline checked.
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                // Override-redirect windows, such as menus and tooltips, are not the program's
                // main window.
                if (event.type != MapNotify || event.xmap.override_redirect || event.xmap.event != root)
                    continue;
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width >= 100
                    && attributes.height >= 100) {
                    window = event.xmap.window;
                    mappedAt = nowNs();
                    break;
                }
            }
            if (!window)
                poll(&connection, 1, 5);
        }
        if (window && hasClick) {
            // A user clicks once the window is up; the delay keeps the click from racing its first paint.
            sleepSeconds(clickDelay);
            int rootX = 0, rootY = 0;
            Window unused;
            // XTest takes root coordinates, and a button event goes to what lies under the
            // pointer, so the pointer is moved there first.
            XTranslateCoordinates(display, window, root, clickX, clickY, &rootX, &rootY, &unused);
            XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
            XTestFakeButtonEvent(display, 1, True, 0);
            XTestFakeButtonEvent(display, 1, False, 0);
            XFlush(display);
            clickedAt = nowNs();
        }
        if (window) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display, window, &attributes);
            if (!hasRegion)
                region = {0, 0, attributes.width, attributes.height};
            RegionGrabber grabber(display, window, region);
            while (!frameAt.load() && nowNs() < deadline) {
                if (looksLikeFrame(grabber.grab()))
                    frameAt.store(nowNs());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    } else {
        while (!frameAt.load() && nowNs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    double cpuPercent = -1;
    if (frameAt.load() && cpuSeconds > 0) {
        sleepSeconds(settle);
        // The settling time before this keeps start-up work out of the figure.
        const double cpu0 = processCpuSeconds(child);
        const int64_t wall0 = nowNs();
        sleepSeconds(cpuSeconds);
        const double cpu1 = processCpuSeconds(child);
        // Percent of one core: 3 s of CPU time over 2 s of wall time gives 150.
        cpuPercent = 100.0 * (cpu1 - cpu0) / (double(nowNs() - wall0) / 1e9);
    }
    // Read before the kill, because an exited process no longer reports its memory in /proc.
    const long peak = peakRssKib(child);

    kill(-child, SIGTERM);
    int status = 0;
    // Up to 300 waits of 10 ms give the program about 3 s to exit by itself; waitpid returns 0
    // while it still runs.
    for (int tries = 0; tries < 300 && waitpid(child, &status, WNOHANG) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop has already reaped the child, this returns -1 and not 0, so SIGKILL goes only to
    // a program that is still running.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (drain.joinable())
        drain.join();
    XCloseDisplay(display);

    const int64_t frame = frameAt.load();
    // A figure that was not taken prints as -1. Mapped at 850 ms, clicked at 1150 and drawn at
    // 1200 gives a click_to_frame_ms of 50.
    std::printf("{\"ok\": %s, \"map_ms\": %.2f, \"frame_ms\": %.2f, \"click_to_frame_ms\": %.2f, "
                "\"cpu_pct\": %.2f, \"peak_rss_kib\": %ld}\n",
                frame ? "true" : "false", mappedAt ? ms(mappedAt - start) : -1.0, frame ? ms(frame - start) : -1.0,
                frame && clickedAt ? ms(frame - clickedAt) : -1.0, cpuPercent, peak);
    return 0;
}
