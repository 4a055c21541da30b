#pragma once

#include "engine/playbacksession.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

// Cameras played side by side, on one wall clock: their sessions, the first one's lead, and what
// keeps them in step. The sessions belong to the window; the group only holds them in order.
class CameraGroup
{
public:
    // Each frame of one wall-clock instant reaches every tile at once: the playing cameras whose
    // frames would be drawn ahead of the others' wait for them. A camera behind the others by more
    // than a second, as one whose server stalled, does not hold them: it is sent ahead of them,
    // by as long as its last such seek took to bring a frame, and waits for them there.
    void drawInStep();
    // ">|" and "|<" for all: each camera goes to its frame at or before the next instant, or the
    // one before, at which any of them has a frame. The first press after any other action starts
    // from the frames on screen; those after it from where the presses before sent each camera.
    void step(bool forward);
    // Any other action: the cameras are no longer where the steps sent them.
    void leaveSteps() { headings.clear(); }
    // A camera with no recording where the others are waits at the edge of its own, paused, and
    // is sent ahead of them as they come within reach of its recording.
    bool waits(const PlaybackSession *camera) const { return waiting.count(camera) > 0; }

    // A camera's frame, and the time between its frames.
    struct Frame
    {
        PlaybackSession *camera;
        gint64 at;
        gint64 duration;
    };

    // The cameras from now on, the first one's first.
    void setCameras(const std::vector<PlaybackSession *> &sessions);
    const std::vector<PlaybackSession *> &cameras() const { return sessions; }

private:
    using Clock = std::chrono::steady_clock;

    struct Rejoin
    {
        Clock::duration lead;
        bool landed;       // in step, or waiting for the others
        guint64 sentAfter; // the flushes of its stream before it was sent
    };
    // A playing camera, and when it draws a frame.
    struct Drawn
    {
        PlaybackSession *camera;
        DrawDelay::Schedule schedule;
        bool rejoining;
    };

    void rejoin(const Drawn &behind, const PlaybackSession &inStep);
    // How far ahead of one in step a camera is sent: what its last such seek took, and that in
    // the stream's time at the rate the other plays.
    struct Lead
    {
        Clock::duration wall;
        gint64 inStream;
    };
    Lead leadOf(PlaybackSession *camera, const PlaybackSession &inStep) const;
    // Sends a camera ahead of one in step, by what its last such seek took; why is for the log.
    void sendAhead(PlaybackSession *camera, const PlaybackSession &inStep, const char *why);
    // Each camera's frame on screen, of those that have one.
    std::vector<Frame> framesOnScreen() const;
    // Cameras whose frames stand at an edge of their recording while another's are beyond it wait;
    // cameras waiting whose recording the others come within reach of are sent ahead of them.
    void waitOutside(const std::vector<Frame> &frames);
    // Its frame stands at an edge of its recording, and the frame of another that does not wait
    // (a playing one's, byPlaying) is beyond that edge.
    bool standsOutside(const Frame &own, const std::vector<Frame> &frames, bool byPlaying) const;
    void wait(PlaybackSession *camera);
    static void showPreroll(PlaybackSession *camera, bool shown);

    std::vector<PlaybackSession *> sessions;
    // Where the steps sent each camera, and the view's instant they went to; none outside steps.
    std::vector<Frame> headings;
    gint64 instant = 0;
    // The cameras sent ahead to rejoin the others, and how far ahead each should go next time.
    std::map<PlaybackSession *, Rejoin> rejoining;
    std::map<PlaybackSession *, Clock::duration> rejoinLead;
    std::set<const PlaybackSession *> waiting;
};
