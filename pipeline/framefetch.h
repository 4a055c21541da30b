#pragma once

#include "pipeline/gsthandles.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <vector>

class PipelineThread;

// The decoded frames of a stretch of a recording, fetched on an RTSP session of its own beside
// the stream on screen, so that this stream's own frames and position stay as they are: every
// frame from the key frame before from up to through, as the stream's decoder makes them.
class FrameFetch
{
public:
    // Called once, on a thread of the fetch's, with the frames in display order; none when the
    // fetch failed.
    using Fetched = std::function<void(std::vector<GstBufferPtr> frames)>;

    // location is the stream's URL, with any credentials as its user information. Frames beyond
    // room bytes are not kept, the earliest first: those nearest through are the ones wanted.
    FrameFetch(const QByteArray &location, GstClockTime from, GstClockTime through, gsize room, Fetched fetched);
    // Waits for the pipeline to go down, as PipelineThread does: cancel it first, and drop it
    // once it has finished.
    ~FrameFetch();
    FrameFetch(const FrameFetch &) = delete;
    FrameFetch &operator=(const FrameFetch &) = delete;

    // Nothing more is called; the pipeline goes down on its own thread.
    void cancel();
    bool finished() const;

    struct State;

private:
    GstElementPtr pipeline;
    std::shared_ptr<State> state;
    std::unique_ptr<PipelineThread> thread;
};
