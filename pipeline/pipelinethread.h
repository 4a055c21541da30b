#pragma once

#include "pipeline/gsthandles.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Runs one pipeline's state changes and events on a thread of its own, in the order they were
// asked for. Setting up the video sink, a seek that waits for the server's answers and stopping
// the source all take long enough to freeze the window if the GUI thread ran them.
class PipelineThread
{
public:
    using Job = std::function<void(GstElement *pipeline)>;
    // Called on a thread of its own with what a job asked of the server, once that job has waited
    // answerTime for it.
    using Unanswered = std::function<void(const std::string &what)>;
    static constexpr std::chrono::seconds answerTime{5};

    PipelineThread(GstElement *pipeline, Unanswered unanswered);
    // Waits for the thread, which ends once it has taken the pipeline down.
    ~PipelineThread();
    PipelineThread(const PipelineThread &) = delete;
    PipelineThread &operator=(const PipelineThread &) = delete;

    // what names the job's request in the report of a server that does not answer it.
    void post(std::string what, Job job);
    // As post, but the seek replaces one still waiting: each is composed from all that the user
    // has asked for so far, so the latest carries the position, speed and mode of those before.
    void postSeek(std::string what, Job job);
    // Jobs that have not started are dropped: they were for a stream the user has let go. After
    // the one running, the sources pause, then the pipeline goes to the null state and is
    // released. A job or a pause still waiting for a server that does not answer is cut short.
    void finish();
    bool finished();

private:
    struct Queued
    {
        std::string what;
        Job job;
        bool seek;
    };
    struct Running
    {
        std::string what;
        std::chrono::steady_clock::time_point since;
        guint64 number; // counts the jobs started
        bool reported;
    };

    void queue(std::string what, Job job, bool seek);
    void run();
    void watchJobs();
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
    std::deque<Queued> jobs;
    std::optional<Running> running;
    guint64 jobsStarted = 0;
    // Told of a job that has waited answerTime, once per job.
    const Unanswered unanswered;
    bool finishing = false;
    // RTSP PAUSE requests the source has taken on and not yet seen answered.
    int pausesUnanswered = 0;
    bool interrupted = false;
    bool done = false;
    std::thread thread;
    std::thread watchdog;
    std::thread watch;
};
