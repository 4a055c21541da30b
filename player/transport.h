#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>

// Where the stream is going: the speed, direction and frame mode that the seeks carry, and the
// target of the latest seek until a frame from it reaches the sink. The seeks compose from it, and
// the position display reads it, so that actions in quick succession build on each other.
class Transport
{
public:
    // Seeks counted by the pipeline's thread as it sends them, and by the sink's streaming thread
    // as their frames arrive.
    struct Progress
    {
        std::atomic<guint64> sent{0};
        std::atomic<guint64> landed{0};
    };

    double playbackSpeed = 1.0;
    bool reversePlayback = false;
    gint32 frameModeFlags = GST_SEEK_FLAG_TRICKMODE;
    bool stopSet = false; // the stream has an end from a backwards seek
    // The stream at the sink brings every frame, forward: a step forward only lets the next one through.
    bool everyFrameForward = true;
    // Frame steps: the frame the latest step shows or is on its way to, and the steps not yet shown.
    std::optional<gint64> stepTarget;
    int stepsOnTheirWay = 0;
    // The step gate's latest fetch: frames of those before it no longer count as steps.
    guint64 stepFetch = 0;
    // Presses of "|<" made while a step was on its way, taken once it is shown.
    int backStepsWaiting = 0;
    // Jumps asked for before a new stream had a position: made, once it plays, from where it starts.
    gint64 jumpWaiting = 0;

    double rate() const { return reversePlayback ? -playbackSpeed : playbackSpeed; }

    // A new stream on this sink: nothing pending, and no seek goes out until it plays.
    void follow(GstElement *videoSink);
    // Set by the source once the server has described the stream: a live one cannot be sought.
    const std::shared_ptr<std::atomic<bool>> &liveFlag() const { return live; }
    bool isLive() const { return *live; }
    // Paused, a live stream cannot take a flushing seek: the sink would wait for a frame that the
    // source only sends once it plays, and play would wait for the sink. Seeks wait for play.
    void hold();
    bool waitingForPlay() const { return !playing; }
    // Playing: whether a seek waited meanwhile, for the first seek to carry. A new stream's always does.
    bool resume();

    // A seek to target, or without a position, is on its way, or held back until the stream
    // plays. Returns its number, for the pipeline's thread to report in progress() once sent.
    guint64 seekTo(std::optional<gint64> target);
    const std::shared_ptr<Progress> &progress() const { return counts; }
    // The target of the latest seek while none of its frames has reached the sink.
    std::optional<gint64> pendingTarget() const;
    // The seek numbered number went out with this rate and these flags.
    void sent(guint64 number, double rate, GstSeekFlags flags);
    // A change of rate to the rate and flags the stream was last sought with, and no seek since:
    // Qt's spin box passes a typed value on once more at Return, and that seek would only flush
    // the picture and start it again where it is.
    bool alreadySought(double rate, GstSeekFlags flags) const;

private:
    bool playing = true;
    bool held = false;
    std::optional<gint64> target;
    guint64 queued = 0;
    struct SentSeek
    {
        guint64 number;
        double rate;
        GstSeekFlags flags;
    };
    std::optional<SentSeek> latestSent;
    std::shared_ptr<Progress> counts = std::make_shared<Progress>();
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
};
