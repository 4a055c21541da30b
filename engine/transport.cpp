#include "engine/transport.h"

#include "pipeline/gsthandles.h"
#include "pipeline/streamclock.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace {

// Servers answer with the Scale rounded to three decimals and the RTSP source reads it back as a
// float, so a rate below 0.001, beyond a float or NaN comes back as 0 or infinite.
constexpr double minimumRate = 0.001;

} // namespace

bool Transport::validRate(double rate)
{
    return std::fabs(rate) >= minimumRate && std::fabs(rate) <= FLT_MAX;
}

Transport::Composed Transport::compose(Intent intent, gint64 time, std::optional<gint64> from)
{
    if (intent == Intent::Step)
        return {intent,
                {1.0, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, time,
                 GST_SEEK_TYPE_SET, -1},
                std::nullopt,
                false};
    if (intent == Intent::FrameMode)
        return {intent,
                {playbackSpeed, GstSeekFlags(frameMode | GST_SEEK_FLAG_FLUSH),
                 from ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, from.value_or(0), GST_SEEK_TYPE_NONE, 0},
                from,
                false};

    const bool absolute = intent == Intent::Target;
    gint64 jump = intent == Intent::Rate ? 0 : time;
    if (absolute) {
        jumpWaiting = 0;
    } else if (!from && waitingForPlay()) {
        jumpWaiting = clockPlus(jumpWaiting, std::exchange(jump, 0));
    } else if (from) {
        jump = clockPlus(jump, std::exchange(jumpWaiting, 0));
    } else {
        jumpWaiting = 0;
    }
    // A target counts from the stream clock's zero; a jump without a position too, outside any
    // recording.
    const gint64 start = absolute ? 0 : from.value_or(0);
    const gint64 target = std::max<gint64>(clockPlus(start, jump), 0);
    const double seekRate = rate();
    const auto flags = GstSeekFlags(frameMode | GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // A seek without a position makes the RTSP source replay its last range, so a pure change of
    // rate or direction is pinned to where the stream is.
    const bool pureChange = jump == 0 && !absolute;
    const GstSeekType type = jump != 0 || (pureChange && from) ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE;
    const std::optional<gint64> landing = type == GST_SEEK_TYPE_SET ? std::optional<gint64>(target) : std::nullopt;
    const bool repeated = pureChange && alreadySought(seekRate, flags);
    if (seekRate > 0)
        // Kept, the end a backwards seek set would stop the stream there, and a start beyond it is
        // refused with a critical.
        return {intent,
                {seekRate, flags, type, target, stopSet ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE, stopSet ? -1 : 0},
                landing,
                repeated};
    // Backwards from the target down towards the start.
    return {intent, {seekRate, flags, type, 0, type, target}, landing, repeated};
}

void Transport::sent(std::optional<guint64> number, const Composed &seek)
{
    if (number)
        latestSent = SentSeek{*number, seek.request.rate, seek.request.flags};
    switch (seek.intent) {
    case Intent::Step:
        stopSet = false;
        break;
    case Intent::FrameMode:
        break;
    case Intent::Rate:
    case Intent::Jump:
    case Intent::Target:
        if (seek.request.rate > 0)
            stopSet = false;
        else if (seek.request.stopType == GST_SEEK_TYPE_SET)
            stopSet = true;
        break;
    }
}

void Transport::follow(GstElement *videoSink)
{
    playing = false;
    held = true;
    stopSet = false;
    jumpWaiting = 0;
    target.reset();
    queued = 0;
    latestSent.reset();
    // The probe of a stream being torn down keeps its own counts.
    counts = std::make_shared<Progress>();
    live = std::make_shared<std::atomic<bool>>(false);
    const GstPadPtr pad(gst_element_get_static_pad(videoSink, "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
            Progress &progress = **static_cast<std::shared_ptr<Progress> *>(data);
            progress.landed = progress.sent.load();
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Progress>(counts),
        [](gpointer data) { delete static_cast<std::shared_ptr<Progress> *>(data); });
}

void Transport::hold()
{
    // A target that has landed is where the stream was, not where it is going.
    if (counts->landed >= queued)
        target.reset();
    playing = false;
}

bool Transport::resume()
{
    playing = true;
    return std::exchange(held, false);
}

guint64 Transport::seekTo(std::optional<gint64> newTarget)
{
    target = newTarget;
    if (!playing)
        held = true;
    return ++queued;
}

std::optional<gint64> Transport::pendingTarget() const
{
    // Frames that come while seeks wait belong to none of them.
    if (target && (!playing || counts->landed < queued))
        return target;
    return std::nullopt;
}

bool Transport::alreadySought(double rate, GstSeekFlags flags) const
{
    return playing && latestSent && latestSent->number == queued && latestSent->rate == rate
        && latestSent->flags == flags;
}
