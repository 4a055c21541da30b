#include "pipeline/pipelinethread.h"

#include "pipeline/packetafterplay.h"
#include "pipeline/pipelinesources.h"
#include "pipeline/stalledpreroll.h"
#include "pipeline/teardownallocation.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace {

// How long jobs may take to finish once the pipeline is let go.
constexpr auto finishingTime = std::chrono::milliseconds(2500);
// How long the first packet after a PLAY is waited for, once the source has paused: a server
// sends it at once, or the PLAY came to nothing.
constexpr auto packetTime = std::chrono::milliseconds(500);

} // namespace

// What the threads share; each holds it, so that a thread left running keeps what it uses.
struct PipelineThread::State
{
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

    State(GstElement *pipelineToRun, Unanswered unansweredJob)
        : pipeline(GST_ELEMENT(gst_object_ref(pipelineToRun)))
        , bus(gst_element_get_bus(pipelineToRun))
        , unanswered(std::move(unansweredJob))
    {
    }

    void queue(std::string what, Job job, bool seek);
    void run();
    void watchJobs();
    void guard(GstElementPtr watched);
    void pausePlayingSources();
    bool isDone();
    static void onProgress(GstBus *, GstMessage *message, gpointer data);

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
    std::chrono::steady_clock::time_point finishedAt;
    // RTSP PAUSE requests the source has taken on and not yet seen answered.
    int pausesUnanswered = 0;
    // Sources that have sent PLAY and not yet had a packet since.
    int packetsDue = 0;
    bool interrupted = false;
    bool done = false;
};

PipelineThread::PipelineThread(GstElement *pipelineToRun, Unanswered unansweredJob)
    : state(std::make_shared<State>(pipelineToRun, std::move(unansweredJob)))
    , thread([state = state] { state->run(); })
    , watch([state = state] { state->watchJobs(); })
{
    gst_bus_enable_sync_message_emission(state->bus.get());
    state->progressHandler = g_signal_connect_data(
        state->bus.get(), "sync-message::progress", G_CALLBACK(State::onProgress), new std::shared_ptr<State>(state),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<State> *>(data); }, GConnectFlags(0));
    // Weakly: the source, which holds the watch, is held by the state.
    forEachSource(pipelineToRun, [weak = std::weak_ptr<State>(state)](GstElement *source) {
        if (g_signal_lookup("before-send", G_OBJECT_TYPE(source)) == 0)
            return;
        watchPacketAfterPlay(source, [weak](bool due) {
            const std::shared_ptr<State> held = weak.lock();
            if (!held)
                return;
            const std::lock_guard<std::mutex> lock(held->mutex);
            held->packetsDue += due ? 1 : -1;
            held->wake.notify_all();
        });
    });
}

PipelineThread::~PipelineThread()
{
    finish();
    watch.join();
    std::unique_lock<std::mutex> lock(state->mutex);
    const bool down = state->wake.wait_until(lock, state->finishedAt + lettingGoTime, [this] { return state->done; });
    lock.unlock();
    if (down) {
        thread.join();
        watchdog.join();
        return;
    }
    g_printerr("The server held up the closing of the stream for %lld ms; it is left to end by itself.\n",
               static_cast<long long>(lettingGoTime.count()));
    thread.detach();
    watchdog.detach();
}

void PipelineThread::post(std::string what, Job job)
{
    state->queue(std::move(what), std::move(job), false);
}

void PipelineThread::postSeek(std::string what, Job job)
{
    state->queue(std::move(what), std::move(job), true);
}

void PipelineThread::State::queue(std::string what, Job job, bool seek)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (finishing)
        return;
    if (seek)
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const Queued &queued) { return queued.seek; }),
                   jobs.end());
    jobs.push_back({std::move(what), std::move(job), seek});
    wake.notify_all();
}

void PipelineThread::finish()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->finishing)
        return;
    state->finishing = true;
    state->finishedAt = std::chrono::steady_clock::now();
    state->jobs.clear();
    state->wake.notify_all();
    // With a reference of its own: the pipeline's thread lets go of its reference once done.
    watchdog = std::thread(
        [state = state, watched = GstElementPtr(GST_ELEMENT(gst_object_ref(state->pipeline.get())))]() mutable {
            state->guard(std::move(watched));
        });
}

void PipelineThread::State::guard(GstElementPtr watched)
{
    std::unique_lock<std::mutex> waiting(mutex);
    const bool finishedInTime = wake.wait_for(waiting, finishingTime, [this] { return done; });
    waiting.unlock();
    if (!finishedInTime) {
        // Once the pipeline is down, setting its sources ready would leave them there.
        const std::lock_guard<std::mutex> notTakenDown(takingDown);
        if (!isDone()) {
            // A seek waits for the server's answers to PAUSE and PLAY, up to the source's TCP
            // timeout each. Stopping the source cuts its connection short; the pipeline's own state
            // change cannot, as the seek holds the pipeline's state lock.
            setSourcesState(watched.get(), GST_STATE_READY);
            const std::lock_guard<std::mutex> lock(mutex);
            interrupted = true;
            wake.notify_all();
        }
    }
}

// rtspsrc reports each request it takes on and how it ended; its wording names the method.
void PipelineThread::State::onProgress(GstBus *, GstMessage *message, gpointer data)
{
    GstProgressType type = GST_PROGRESS_TYPE_START;
    gchar *code = nullptr;
    gchar *text = nullptr;
    gst_message_parse_progress(message, &type, &code, &text);
    const GCharPtr codeHeld(code);
    const GCharPtr textHeld(text);
    if (g_strcmp0(code, "request") != 0 || !text || !std::strstr(text, "PAUSE") || type == GST_PROGRESS_TYPE_CONTINUE)
        return;
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (type == GST_PROGRESS_TYPE_START)
        ++state.pausesUnanswered;
    else if (state.pausesUnanswered > 0)
        --state.pausesUnanswered;
    state.wake.notify_all();
}

// A live rtspsrc that goes from playing to paused sends PAUSE, after which the server sends no
// more than what it had under way.
void PipelineThread::State::pausePlayingSources()
{
    forEachSource(pipeline.get(), [](GstElement *source) {
        GstState current = GST_STATE_VOID_PENDING;
        gst_element_get_state(source, &current, nullptr, 0);
        if (current == GST_STATE_PLAYING)
            gst_element_set_state(source, GST_STATE_PAUSED);
    });
}

bool PipelineThread::finished()
{
    return state->isDone();
}

bool PipelineThread::State::isDone()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return done;
}

// A server that leaves a request unanswered holds the job that made it, and every job after.
void PipelineThread::State::watchJobs()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!finishing) {
        if (!running || running->reported) {
            wake.wait(lock);
            continue;
        }
        const guint64 watched = running->number;
        const bool moved = wake.wait_until(lock, running->since + answerTime, [this, watched] {
            return finishing || !running || running->number != watched;
        });
        if (moved)
            continue;
        running->reported = true;
        if (!unanswered)
            continue;
        const std::string what = running->what;
        lock.unlock();
        unanswered(what);
        lock.lock();
    }
}

void PipelineThread::State::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return !jobs.empty() || finishing; });
            if (jobs.empty())
                break;
            job = std::move(jobs.front().job);
            running = Running{std::move(jobs.front().what), std::chrono::steady_clock::now(), ++jobsStarted, false};
            jobs.pop_front();
            wake.notify_all();
        }
        job(pipeline.get());
        const std::lock_guard<std::mutex> lock(mutex);
        running.reset();
        wake.notify_all();
    }
    // GStreamer 1.22's rtspsrc forgets the seek's seqnum as it leaves the paused state, yet still
    // stamps the first packet after each PLAY with it: a critical if that packet arrives during
    // TEARDOWN. So the server is told to pause first, and its answer awaited, and then that packet,
    // which may come after the answer; the watchdog cuts short a server that does not answer.
    {
        const std::lock_guard<std::mutex> notInterrupted(takingDown);
        pausePlayingSources();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return pausesUnanswered == 0 || interrupted; });
        wake.wait_for(lock, packetTime, [this] { return packetsDue == 0 || interrupted; });
    }
    const std::lock_guard<std::mutex> notInterrupted(takingDown);
    refuseAllocationGoingDown(pipeline.get());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    g_signal_handler_disconnect(bus.get(), progressHandler);
    gst_bus_disable_sync_message_emission(bus.get());
    bus.reset();
    pipeline.reset();
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    wake.notify_all();
}
