#include "pipeline/pipelinethread.h"

#include "pipeline/stalledpreroll.h"

#include <chrono>

PipelineThread::PipelineThread(GstElement *pipelineToRun)
    : pipeline(GST_ELEMENT(gst_object_ref(pipelineToRun)))
    , thread([this] { run(); })
{
}

namespace {

// How long jobs may take to finish once the pipeline is let go.
constexpr auto finishingTime = std::chrono::milliseconds(2500);

} // namespace

PipelineThread::~PipelineThread()
{
    finish();
    thread.join();
    watchdog.join();
}

void PipelineThread::post(Job job)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (finishing)
        return;
    jobs.push_back(std::move(job));
    wake.notify_all();
}

void PipelineThread::finish()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (finishing)
        return;
    finishing = true;
    wake.notify_all();
    // With a reference of its own: the pipeline's thread lets go of its reference once done.
    watchdog = std::thread([this, watched = GstElementPtr(GST_ELEMENT(gst_object_ref(pipeline.get())))]() mutable {
        std::unique_lock<std::mutex> waiting(mutex);
        const bool finishedInTime = wake.wait_for(waiting, finishingTime, [this] { return done; });
        waiting.unlock();
        if (!finishedInTime) {
            // Once the pipeline is down, setting its sources ready would leave them there.
            const std::lock_guard<std::mutex> notTakenDown(takingDown);
            if (!finished())
                interruptSources(watched.get());
        }
        watched.reset();
    });
}

// A seek waits for the server's answers to PAUSE and PLAY, up to the source's TCP timeout each.
// Stopping the source cuts its connection short; the pipeline's own state change cannot, as the
// seek holds the pipeline's state lock.
void PipelineThread::interruptSources(GstElement *stuckPipeline)
{
    setSourcesState(stuckPipeline, GST_STATE_READY);
}

bool PipelineThread::finished()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return done;
}

void PipelineThread::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return !jobs.empty() || finishing; });
            if (jobs.empty())
                break;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job(pipeline.get());
    }
    // After a flushing seek, GStreamer 1.22's rtspsrc pushes a segment with an invalid seqnum (a
    // critical) if the first new packet arrives while it tears down. Let the seek settle first.
    gst_element_get_state(pipeline.get(), nullptr, nullptr, 2 * GST_SECOND);
    const std::lock_guard<std::mutex> notInterrupted(takingDown);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    pipeline.reset();
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    wake.notify_all();
}
