#include "player/transport.h"

#include "pipeline/gsthandles.h"

#include <utility>

void Transport::follow(GstElement *videoSink)
{
    playing = false;
    held = true;
    stopSet = false;
    everyFrameForward = true;
    stepTarget.reset();
    stepsOnTheirWay = 0;
    stepFetch = 0;
    backStepsWaiting = 0;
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

void Transport::sent(guint64 number, double rate, GstSeekFlags flags)
{
    latestSent = SentSeek{number, rate, flags};
}

bool Transport::alreadySought(double rate, GstSeekFlags flags) const
{
    return playing && latestSent && latestSent->number == queued && latestSent->rate == rate
        && latestSent->flags == flags;
}
