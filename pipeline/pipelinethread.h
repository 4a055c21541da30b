#pragma once

#include "pipeline/gsthandles.h"

#include <chrono>
#include <functional>
#include <memory>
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
    // How long the pipeline may take to go down once let go, before the destructor leaves it.
    static constexpr std::chrono::milliseconds lettingGoTime{2750};

    PipelineThread(GstElement *pipeline, Unanswered unanswered);
    // Waits for the thread, which ends once it has taken the pipeline down, for up to
    // lettingGoTime after finish. A server can hold the source's reading of an answer for good, by
    // sending it a byte at a time; the thread is then left to end by itself, with what it holds.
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
    struct State;

    std::shared_ptr<State> state;
    std::thread thread;
    std::thread watchdog;
    std::thread watch;
};
