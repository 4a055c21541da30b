#pragma once

#include "pipeline/sinkseek.h"

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>

// Where the stream is going: the speed, direction and frame mode that the seeks carry, and the
// target of the latest seek until a frame from it reaches the sink. Every seek is composed here,
// so that actions in quick succession build on each other, and the position display reads it.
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

    // What a seek is for: a change of speed or direction, a jump by an offset, a target in stream
    // clock time, a change of frame mode, or the frames of a frame step from a start.
    enum class Intent { Rate, Jump, Target, FrameMode, Step };

    struct Composed
    {
        Intent intent;
        SeekRequest request;
        // Where it lands, shown as the position until its frames come; none for a seek that keeps
        // the position, and for a step's, whose target the steps keep themselves.
        std::optional<gint64> landing;
        // It repeats the seek that went out last: sending it would only flush the picture.
        bool repeated;
    };

    double speed() const { return playbackSpeed; }
    bool reverse() const { return reversePlayback; }
    gint32 frameModeFlags() const { return frameMode; }
    double rate() const { return reversePlayback ? -playbackSpeed : playbackSpeed; }
    void setSpeed(double speed) { playbackSpeed = speed; }
    void setReverse(bool reverse) { reversePlayback = reverse; }
    void setFrameModeFlags(gint32 flags) { frameMode = flags; }

    // The one composer of seeks. time is the jump for Jump, the target for Target and Step; from
    // is where the stream is, if known. A jump asked for before a new stream has a position waits,
    // and is made from where it starts; a target, or a jump from nowhere, drops it.
    Composed compose(Intent intent, gint64 time, std::optional<gint64> from);
    // Whether a seek can carry the rate: 0 cannot, nor one below what a server's Scale states,
    // beyond a float, or none.
    static bool validRate(double rate);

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
    // The composed seek went out, numbered by seekTo unless it is a step's: the end it sets or
    // clears stays for the seeks after it.
    void sent(std::optional<guint64> number, const Composed &seek);

private:
    // A change of rate to the rate and flags the stream was last sought with, and no seek since:
    // Qt's spin box passes a typed value on once more at Return, and that seek would only flush
    // the picture and start it again where it is.
    bool alreadySought(double rate, GstSeekFlags flags) const;

    double playbackSpeed = 1.0;
    bool reversePlayback = false;
    gint32 frameMode = GST_SEEK_FLAG_TRICKMODE;
    bool stopSet = false; // the stream has an end from a backwards seek
    // Jumps asked for before a new stream had a position: made, once it plays, from where it starts.
    gint64 jumpWaiting = 0;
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
