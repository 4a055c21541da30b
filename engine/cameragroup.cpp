#include "engine/cameragroup.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Within this, cameras are in step: a camera behind the others by more waits for no one.
constexpr GstClockTimeDiff joinBound = GST_SECOND;
// How far ahead of the others a camera is first sent to rejoin them, and the margin kept over
// what it took since.
constexpr auto firstRejoinLead = std::chrono::milliseconds(500);
constexpr auto rejoinMargin = std::chrono::milliseconds(50);
// A frame this close to an end of its recording stands at its edge.
constexpr gint64 edgeReach = 2 * GST_SECOND;
// Draw times closer than this are one.
constexpr GstClockTimeDiff drawTolerance = GST_MSECOND;
// Further than this many frames from the instant, a camera is brought there by a seek.
constexpr gint64 farInFrames = 8;

gint64 frameDuration(const GstSample *sample)
{
    const GstBuffer *buffer = gst_sample_get_buffer(const_cast<GstSample *>(sample));
    if (GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) > 0)
        return gint64(GST_BUFFER_DURATION(buffer));
    gint rateNumerator = 0;
    gint rateDenominator = 1;
    GstCaps *caps = gst_sample_get_caps(const_cast<GstSample *>(sample));
    const GstStructure *format = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    if (format && gst_structure_get_fraction(format, "framerate", &rateNumerator, &rateDenominator) && rateNumerator > 0
        && rateDenominator > 0)
        return gint64(gst_util_uint64_scale_int(GST_SECOND, rateDenominator, rateNumerator));
    return GST_SECOND / 30;
}

std::optional<CameraGroup::Frame> frameOf(PlaybackSession *camera)
{
    const GstSamplePtr sample = camera->sampleOnScreen();
    if (!sample)
        return std::nullopt;
    const GstBuffer *buffer = gst_sample_get_buffer(sample.get());
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        return std::nullopt;
    return CameraGroup::Frame{camera, gint64(GST_BUFFER_PTS(buffer)), frameDuration(sample.get())};
}

// Frames closer than this part of a frame's time are of one instant: the timestamps of a frame
// rate that a nanosecond does not divide wander by a nanosecond or so, and a recording's more.
constexpr double sameInstant = 0.125;

double framesBetween(gint64 from, gint64 to, gint64 duration)
{
    return double(to - from) / double(duration);
}

} // namespace

void CameraGroup::setCameras(const std::vector<PlaybackSession *> &cameras)
{
    for (const auto &[camera, sent] : rejoining)
        showPreroll(camera, true);
    sessions = cameras;
    headings.clear();
    rejoining.clear();
    rejoinLead.clear();
    waiting.clear();
}

void CameraGroup::showPreroll(PlaybackSession *camera, bool shown)
{
    if (GstElement *sink = camera->videoSink())
        g_object_set(sink, "show-preroll-frame", gboolean(shown), nullptr);
}

void CameraGroup::drawInStep()
{
    if (sessions.size() < 2)
        return;
    // A camera sent ahead, or one that stopped playing since, shows its frames as they come again.
    for (auto sent = rejoining.begin(); sent != rejoining.end();) {
        if (sent->second.landed || !sent->first->isPlaying()) {
            showPreroll(sent->first, true);
            sent = rejoining.erase(sent);
        } else {
            ++sent;
        }
    }
    waitOutside(framesOnScreen());
    std::optional<GstClockTime> reference;
    for (PlaybackSession *camera : sessions)
        if (camera->isPlaying() && camera->drawing() && !waits(camera))
            if (const std::optional<gint64> shown = camera->frameOnScreen()) {
                reference = GstClockTime(*shown);
                break;
            }
    if (!reference)
        return;
    std::vector<Drawn> drawn;
    for (PlaybackSession *camera : sessions) {
        if (!camera->isPlaying() || camera->speed() <= 0 || !camera->drawing() || waits(camera))
            continue;
        const std::optional<DrawDelay::Schedule> schedule = camera->drawing()->drawTime(*reference);
        if (!schedule)
            continue;
        const auto sent = rejoining.find(camera);
        // Until its seek has flushed the stream, the schedule is the one it was sent from.
        if (sent != rejoining.end() && schedule->flushes == sent->second.sentAfter)
            continue;
        drawn.push_back({camera, *schedule, sent != rejoining.end()});
    }
    if (drawn.size() < 2)
        return;
    // The latest draw time that the most cameras are within reach of; those on their way back
    // count only when no other is left.
    const bool anySettled
        = std::any_of(drawn.begin(), drawn.end(), [](const Drawn &camera) { return !camera.rejoining; });
    std::optional<GstClockTimeDiff> target;
    size_t reached = 0;
    const Drawn *inStep = nullptr;
    for (const Drawn &candidate : drawn) {
        if (candidate.rejoining && anySettled)
            continue;
        const GstClockTimeDiff at = candidate.schedule.drawnAt;
        const size_t within = size_t(std::count_if(drawn.begin(), drawn.end(), [at](const Drawn &other) {
            return other.schedule.drawnAt <= at && at - other.schedule.drawnAt <= joinBound;
        }));
        if (within > reached || (within == reached && at < *target)) {
            reached = within;
            target = at;
            inStep = &candidate;
        }
    }
    for (const Drawn &camera : drawn) {
        const GstClockTimeDiff ahead = *target - camera.schedule.drawnAt;
        // A camera ahead of the others can always wait for them.
        if (ahead > drawTolerance)
            camera.camera->drawing()->delay(camera.schedule, ahead);
        if (camera.rejoining) {
            Rejoin &sent = rejoining[camera.camera];
            // Sent too far, or not far enough: next time, by what it took.
            sent.landed = ahead >= -drawTolerance;
            rejoinLead[camera.camera]
                = std::max<Clock::duration>(sent.lead - std::chrono::nanoseconds(ahead) + rejoinMargin, rejoinMargin);
            if (!sent.landed)
                rejoin(camera, *inStep->camera);
        } else if (-ahead > joinBound && !(camera.camera->frameModeFlags() & GST_SEEK_FLAG_TRICKMODE_KEY_UNITS)) {
            // Key frames only, a camera's frames are a GOP apart, and so are the cameras.
            rejoin(camera, *inStep->camera);
        }
    }
}

void CameraGroup::rejoin(const Drawn &behind, const PlaybackSession &inStep)
{
    sendAhead(behind.camera, inStep, "is behind the others");
}

void CameraGroup::sendAhead(PlaybackSession *camera, const PlaybackSession &inStep, const char *why)
{
    const std::optional<gint64> instant = inStep.position();
    if (!instant || !camera->drawing())
        return;
    const Lead lead = leadOf(camera, inStep);
    const auto number = std::find(sessions.begin(), sessions.end(), camera) - sessions.begin() + 1;
    g_print("Camera %d %s; sending it %.3f s ahead of them.\n", int(number), why,
            double(std::chrono::duration_cast<std::chrono::milliseconds>(lead.wall).count()) / 1000);
    // Until it is in step, the tile keeps the frame it has, rather than one from ahead of the others.
    showPreroll(camera, false);
    rejoining[camera] = {lead.wall, false, camera->drawing()->flushes()};
    camera->seek(*instant + lead.inStream, true);
    if (!camera->isPlaying())
        camera->play();
}

CameraGroup::Lead CameraGroup::leadOf(PlaybackSession *camera, const PlaybackSession &inStep) const
{
    const auto learnt = rejoinLead.find(camera);
    const Clock::duration wall = learnt != rejoinLead.end() ? learnt->second : firstRejoinLead;
    const double rate = inStep.speed() * (inStep.reverse() ? -1 : 1);
    return {wall, gint64(rate * double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()))};
}

std::vector<CameraGroup::Frame> CameraGroup::framesOnScreen() const
{
    std::vector<Frame> frames;
    for (PlaybackSession *camera : sessions)
        if (const std::optional<Frame> frame = frameOf(camera))
            frames.push_back(*frame);
    return frames;
}

bool CameraGroup::standsOutside(const Frame &own, const std::vector<Frame> &frames, bool byPlaying) const
{
    const std::optional<Extent> &recording = own.camera->recordingExtent();
    if (!recording || !own.camera->isOpen())
        return false;
    const bool atStart = own.at - recording->first < edgeReach;
    const bool atEnd = recording->second - own.at < edgeReach;
    // Playing, frames a little apart are in step; paused, each frame counts.
    const gint64 margin = byPlaying ? joinBound : own.duration / 2;
    return std::any_of(frames.begin(), frames.end(), [&](const Frame &other) {
        return other.camera != own.camera && !waits(other.camera) && (!byPlaying || other.camera->isPlaying())
            && ((atStart && other.at < recording->first - margin) || (atEnd && other.at > recording->second + margin));
    });
}

void CameraGroup::wait(PlaybackSession *camera)
{
    const auto number = std::find(sessions.begin(), sessions.end(), camera) - sessions.begin() + 1;
    g_print("Camera %d has no recording where the others are; it waits for them.\n", int(number));
    waiting.insert(camera);
    if (camera->isPlaying())
        camera->pause();
}

void CameraGroup::waitOutside(const std::vector<Frame> &frames)
{
    // Among them a camera that ran out of its recording while the others play on.
    const PlaybackSession *inStep = nullptr;
    for (const Frame &frame : frames) {
        if (waits(frame.camera))
            continue;
        if (standsOutside(frame, frames, true))
            wait(frame.camera);
        else if (frame.camera->isPlaying() && !inStep)
            inStep = frame.camera;
    }
    if (waiting.empty())
        return;
    if (!inStep) {
        // The user plays on with none of the others left: those waiting play as they are.
        if (std::any_of(sessions.begin(), sessions.end(),
                        [this](const PlaybackSession *camera) { return waits(camera) && camera->isPlaying(); }))
            waiting.clear();
        return;
    }
    const std::optional<gint64> instant = inStep->position();
    if (!instant)
        return;
    for (PlaybackSession *camera : sessions) {
        if (!waits(camera))
            continue;
        const std::optional<Extent> &recording = camera->recordingExtent();
        const gint64 going = *instant + leadOf(camera, *inStep).inStream;
        if (going >= recording->first && going <= recording->second) {
            waiting.erase(camera);
            sendAhead(camera, *inStep, "reaches its recording");
        } else if (camera->isPlaying()) {
            // Play, pressed for all, leaves it where it waits.
            camera->pause();
        }
    }
}

void CameraGroup::step(bool forward)
{
    const auto eachAlone = [&] {
        for (PlaybackSession *camera : sessions)
            if (!waits(camera))
                forward ? camera->stepForward() : camera->stepBack();
    };
    if (sessions.size() < 2) {
        eachAlone();
        return;
    }
    if (headings.empty()) {
        const std::vector<Frame> frames = framesOnScreen();
        for (const Frame &frame : frames)
            if (!waits(frame.camera) && standsOutside(frame, frames, false))
                wait(frame.camera);
        for (const Frame &frame : frames)
            if (!waits(frame.camera))
                headings.push_back(frame);
        // A seek still on its way, as just after a jump: the frames on screen are not where the
        // cameras are, and each steps on from where it is going, as it does alone.
        const bool seeking = std::any_of(headings.begin(), headings.end(), [](const Frame &frame) {
            const std::optional<gint64> going = frame.camera->position();
            return going && std::llabs(*going - frame.at) > frame.duration * 3 / 2;
        });
        if (headings.empty() || seeking) {
            headings.clear();
            eachAlone();
            return;
        }
        // The view's instant: the latest frame on screen, which every other is at or before.
        instant = headings.front().at;
        for (const Frame &frame : headings)
            instant = std::max(instant, frame.at);
    }
    // The next instant after the view's at which a camera has a frame, or the last one before it.
    std::optional<gint64> wanted;
    for (const Frame &frame : headings) {
        const double between = framesBetween(frame.at, instant, frame.duration);
        const gint64 next = forward ? frame.at + frame.duration * (gint64(std::floor(between + sameInstant)) + 1)
                                    : frame.at + frame.duration * (gint64(std::ceil(between - sameInstant)) - 1);
        wanted = !wanted ? next : forward ? std::min(*wanted, next) : std::max(*wanted, next);
    }
    instant = *wanted;
    for (PlaybackSession *camera : sessions) {
        const std::optional<Extent> &recording = camera->recordingExtent();
        if (waits(camera) && instant >= recording->first && instant <= recording->second) {
            waiting.erase(camera);
            camera->goTo(instant);
            if (const std::optional<Frame> frame = frameOf(camera))
                headings.push_back({camera, instant, frame->duration});
        }
    }
    for (Frame &frame : headings) {
        // Its frame at or before the instant wanted; the steps on their way count as taken.
        const gint64 steps = gint64(std::floor(framesBetween(frame.at, instant, frame.duration) + sameInstant));
        if (std::llabs(steps) > farInFrames) {
            frame.camera->goTo(instant);
            frame.at = instant;
            continue;
        }
        for (gint64 i = 0; i < std::llabs(steps); ++i)
            steps > 0 ? frame.camera->stepForward() : frame.camera->stepBack();
        frame.at += steps * frame.duration;
    }
}
