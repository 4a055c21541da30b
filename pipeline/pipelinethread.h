#pragma once

#include "pipeline/gsthandles.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs one pipeline's state changes and events on a thread of its own, in the order they were
// asked for. Setting up the video sink, a seek that waits for the server's answers and stopping
// the source all take long enough to freeze the window if the GUI thread ran them.
class PipelineThread
{
public:
    using Job = std::function<void(GstElement *pipeline)>;

    explicit PipelineThread(GstElement *pipeline);
    // Waits for the thread, which ends once it has taken the pipeline down.
    ~PipelineThread();
    PipelineThread(const PipelineThread &) = delete;
    PipelineThread &operator=(const PipelineThread &) = delete;

    void post(Job job);
    // After the jobs already posted, the sources pause, then the pipeline goes to the null state
    // and is released. A job or a pause still waiting for a server that does not answer is cut
    // short.
    void finish();
    bool finished();

private:
    void run();
    void pausePlayingSources();
    static void interruptSources(GstElement *stuckPipeline);
    static void onProgress(GstBus *, GstMessage *message, gpointer self);

    GstElementPtr pipeline;
    GstBusPtr bus;
    gulong progressHandler = 0;
    std::mutex mutex;
    // Held by the watchdog while it interrupts, and by the thread while it takes the pipeline down.
    std::mutex takingDown;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool finishing = false;
    // RTSP PAUSE requests the source has taken on and not yet seen answered.
    int pausesUnanswered = 0;
    bool interrupted = false;
    bool done = false;
    std::thread thread;
    std::thread watchdog;
};
