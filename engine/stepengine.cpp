#include "engine/stepengine.h"

#include "pipeline/pipelinesources.h"
#include "pipeline/pipelinethread.h"
#include "pipeline/stalledpreroll.h"
#include "pipeline/streamclock.h"

#include <QDebug>

#include <cstdlib>

namespace {

// Between steps the server keeps sending, and the frames wait at the gate. Once the user has
// stopped stepping for this long, the server pauses; pausing it at each step would cost a frame
// now and then, as a packet goes missing around the pause.
constexpr int idleTime = 3000; // ms

// Paused this long, the window fetches the frames before its frame, for the first "|<".
constexpr int warmTime = 1000; // ms

// Frames' times this close are of one frame.
constexpr gint64 sameFrame = GST_MSECOND;

// Until two neighbouring frames have been seen.
constexpr GstClockTime usualFrameDuration = GST_SECOND / 30;

// A server sends a seek's frames from the key frame before its start, and may stamp all those
// before the start with the start itself. The step's seek starts this little before the frame it
// wants, so that they fall short of the gate's threshold and the frame itself does not.
constexpr gint64 leadIn = GST_MSECOND;

void setRateControl(GstElement *pipeline, bool paced)
{
    forEachSource(pipeline, [paced](GstElement *source) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "onvif-rate-control"))
            g_object_set(source, "onvif-rate-control", gboolean(paced), nullptr);
    });
}

// Stepping, the sink draws each frame as it comes: the frames' running time no longer follows the
// clock, which play sets right again with a seek. Nor does it wait for a frame when it pauses, as
// the gate holds the next one back. Nor does it report on the frames' times: a kept frame drawn
// again goes back in time, and the conversion that a kept frame goes through again would drop it
// as late, by what the sink reported in play.
void playForSteps(GstElement *pipeline, GstElement *sink, GstElement *converter)
{
    g_object_set(sink, "sync", FALSE, "async", FALSE, "qos", FALSE, nullptr);
    g_object_set(converter, "qos", FALSE, nullptr);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_ASYNC)
        playSources(pipeline);
}

} // namespace

StepEngine::StepEngine(Session &owner, Transport &streamTransport, QObject *parent)
    : QObject(parent)
    , session(owner)
    , transport(streamTransport)
{
    idleTimer.setSingleShot(true);
    connect(&idleTimer, &QTimer::timeout, this, &StepEngine::idle);
    pauseTimer.setSingleShot(true);
    connect(&pauseTimer, &QTimer::timeout, this, &StepEngine::warmUp);
}

StepEngine::~StepEngine() = default;

void StepEngine::follow(GstElement *videoSink, GstPad *decodedFrames, PipelineThread *pipelineThread,
                        const std::shared_ptr<CallGate> &calls)
{
    cancelFetchBeside();
    const guint64 followed = ++generation;
    sink = videoSink;
    const GstElementPtr parent(gst_pad_get_parent_element(decodedFrames));
    converter = parent.get();
    thread = pipelineThread;
    pipelineCalls = calls;
    nextFetchPast.reset();
    pauseTimer.stop();
    warmedThisPause = false;
    everyFrameForward = true;
    target.reset();
    onTheirWay = 0;
    fetch = 0;
    backWaiting = 0;
    idleTimer.stop();
    gate = std::make_unique<StepGate>(
        decodedFrames,
        [this, calls, followed](GstClockTime timestamp, guint64 fetched) {
            calls->post([this, followed, timestamp, fetched] { frameStepped(followed, timestamp, fetched); });
        },
        [this, calls, followed](GstClockTime expected, guint64 fetched) {
            calls->post([this, followed, expected, fetched] { frameMissing(followed, expected, fetched); });
        });
}

void StepEngine::forget()
{
    cancelFetchBeside();
    pauseTimer.stop();
    ++generation;
    // No more steps reported; the frames the gate holds go nowhere.
    gate.reset();
    sink = nullptr;
    converter = nullptr;
    thread = nullptr;
    target.reset();
    onTheirWay = 0;
    backWaiting = 0;
    idleTimer.stop();
}

GstClockTime StepEngine::latestFrame() const
{
    return gate ? gate->lastTimestamp() : GST_CLOCK_TIME_NONE;
}

GstClockTime StepEngine::frameDuration() const
{
    const GstClockTime measured = gate->frameDuration();
    return GST_CLOCK_TIME_IS_VALID(measured) ? measured : usualFrameDuration;
}

void StepEngine::noteSeek(double rate, GstSeekFlags flags)
{
    everyFrameForward
        = rate > 0 && !(flags & (GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED));
}

std::optional<StepEngine::Origin> StepEngine::begin(bool pausing)
{
    if (!session.holdForStep(pausing) || !gate)
        return std::nullopt;
    const auto duration = gint64(frameDuration());
    std::optional<gint64> shown = target;
    if (!shown && GST_CLOCK_TIME_IS_VALID(gate->lastTimestamp()))
        shown = gint64(gate->lastTimestamp());
    if (!shown)
        shown = session.wantedPosition();
    if (!shown) {
        qDebug() << "    No frame to step from yet, not stepping.";
        return std::nullopt;
    }
    return Origin{*shown, duration};
}

void StepEngine::forward()
{
    const std::optional<Origin> origin = begin(true);
    if (!origin)
        return;
    pauseTimer.stop();
    steppingBack = false;
    if (besideForPause)
        cancelFetchBeside();
    const gint64 duration = origin->duration;
    // A jump or a typed position, made while paused, is where the steps go on from; a change of
    // speed or frame mode keeps the position.
    const std::optional<gint64> sought = transport.pendingTarget();
    const std::optional<gint64> now = session.streamPosition();
    const bool fromSought = sought && sought != target && (!now || std::llabs(*sought - *now) > duration / 2);
    if (!fromSought && backWaiting > 0) {
        --backWaiting;
        qDebug() << "    instead of a waiting step back";
        return;
    }
    if (!fromSought && toKept(true))
        return;
    const gint64 next = fromSought ? *sought : clockPlus(origin->shown, duration);

    idleTimer.stop();
    target = next;
    // Play goes on from the frame stepped to.
    transport.seekTo(next);
    if (!fromSought && everyFrameForward) {
        qDebug() << "    letting the next frame through";
        playSink();
        ++onTheirWay;
        gate->allow(1);
        return;
    }
    // Elsewhere, or a stream that leaves frames out: from the key frame before the target.
    qDebug() << "    seeking to the frame at" << next;
    fetchFrame(next, 1);
}

// The decoder needs the frames from the key frame before the one wanted, so a step back fetches
// them from the server and keeps them: the steps back through them are redraws. The frames after
// it flow as for a step forward.
void StepEngine::back()
{
    const std::optional<Origin> origin = begin(true);
    if (!origin)
        return;
    pauseTimer.stop();
    steppingBack = true;
    // Back from a jump or a typed position made while paused, else from the frame shown.
    const std::optional<gint64> sought = transport.pendingTarget();
    const bool fromSought = sought && sought != target;
    if (!fromSought && toKept(false))
        return;
    // The frames before the one on screen are on their way beside the stream.
    if (!fromSought && besideFetch) {
        ++backWaiting;
        if (!target)
            target = origin->shown;
        qDebug() << "    after the frames fetched beside the stream";
        return;
    }
    // Pressed again before the frame came: from the frames kept once it has, rather than another
    // fetch, which would cut the last one short.
    if (!fromSought && onTheirWay > 0) {
        ++backWaiting;
        qDebug() << "    after the frame on its way";
        return;
    }
    backFrom(fromSought ? *sought : origin->shown, origin->duration);
}

void StepEngine::goTo(gint64 position)
{
    // A paused stream sends no frame for a seek.
    if (!begin(false))
        return;
    cancelFetchBeside();
    pauseTimer.stop();
    idleTimer.stop();
    target = position;
    transport.seekTo(position);
    fetchFrame(position, 1);
}

void StepEngine::lastBefore(gint64 end)
{
    if (begin(true))
        backFrom(end, 0);
}

void StepEngine::backFrom(gint64 from, gint64 duration)
{
    // Until the frame comes, and tells its own time.
    const gint64 before = std::max<gint64>(from - duration, 0);
    idleTimer.stop();
    target = before;
    transport.seekTo(before);
    qDebug() << "    seeking to the frame before" << from;
    fetchFrameBefore(from);
}

void StepEngine::takeWaitingBack()
{
    while (backWaiting > 0 && target) {
        --backWaiting;
        if (!toKept(false)) {
            // Those fetched beside the stream come sooner than a fetch on it.
            if (besideFetch) {
                ++backWaiting;
                return;
            }
            const GstClockTime measured = gate->frameDuration();
            backFrom(*target, GST_CLOCK_TIME_IS_VALID(measured) ? gint64(measured) : 0);
            return;
        }
    }
}

// A step to a frame the gate kept is a redraw: no seek, and nothing asked of the server.
bool StepEngine::toKept(bool later)
{
    // The frames on their way may be on screen already, before the session has heard of them.
    if (onTheirWay > 0 && !gate->shownAll())
        return false;
    const std::optional<GstClockTime> kept = gate->queueKept(later);
    if (!kept)
        return false;
    // Their news, when it comes, is out of date.
    onTheirWay = 0;
    qDebug() << "    showing the kept frame at" << gint64(*kept);
    session.showStep(gint64(*kept));
    settle(gint64(*kept));
    playSink();
    thread->post("the drawing of a kept frame", [draw = gate->queuedDrawer()](GstElement *) { draw(); });
    if (!later)
        fetchAhead();
    return true;
}

void StepEngine::fetchFrame(gint64 wanted, int frames)
{
    cancelFetchBeside();
    fetch = gate->passFirstAfterFlush(GstClockTime(std::max<gint64>(wanted - leadIn / 2, 0)), frames);
    seekFrom(std::max<gint64>(wanted - leadIn, 0), frames);
}

void StepEngine::fetchFrameBefore(gint64 from)
{
    cancelFetchBeside();
    fetch = gate->passLastBefore(GstClockTime(std::max<gint64>(from - leadIn / 2, 0)));
    seekFrom(std::max<gint64>(from - leadIn, 0), 1);
}

void StepEngine::seekFrom(gint64 start, int frames)
{
    onTheirWay = frames;
    everyFrameForward = true;
    const Transport::Composed seek = transport.compose(Transport::Intent::Step, start, std::nullopt);
    transport.sent(std::nullopt, seek);
    thread->post("the seek for a step to " + describeStreamClock(start),
                 [videoSink = sink, conversion = converter, request = seek.request,
                  watch = gate->decoderWatcher()](GstElement *running) {
                     watch(running);
                     // The frames up to the target come as fast as the server can send them.
                     setRateControl(running, false);
                     // Sought before it plays, so that the source's PLAY carries the new range: played first,
                     // a paused source resumes its last range, a backwards one say, until the seek comes.
                     seekThroughSink(running, videoSink, request);
                     playForSteps(running, videoSink, conversion);
                 });
}

void StepEngine::playSink()
{
    thread->post("the play for a step", [videoSink = sink, conversion = converter](GstElement *running) {
        playForSteps(running, videoSink, conversion);
    });
}

void StepEngine::frameStepped(guint64 followed, GstClockTime timestamp, guint64 fetched)
{
    if (followed != generation || session.framesMove() || fetched != fetch || onTheirWay <= 0)
        return;
    session.showStep(gint64(timestamp));
    if (--onTheirWay > 0)
        return;
    settle(gint64(timestamp));
    // Before the presses that waited: they wait for those frames rather than fetch on the stream.
    if (steppingBack)
        fetchAhead();
    takeWaitingBack();
}

// Around a pause of the server a packet can go missing, and the frame with it. The frame that
// follows waits at the gate while the missing one is fetched, so that a step never skips one. A
// hole in the recording costs such a fetch too, which lands on that same frame.
void StepEngine::frameMissing(guint64 followed, GstClockTime expected, guint64 fetched)
{
    // A seek since, by a press or play, has done with the lost frame.
    if (followed != generation || session.framesMove() || fetched != fetch || onTheirWay <= 0)
        return;
    qDebug() << "    a gap before the next frame, seeking to the frame at" << gint64(expected);
    fetchFrame(gint64(expected), onTheirWay);
}

void StepEngine::settle(gint64 timestamp)
{
    target = timestamp;
    transport.seekTo(timestamp);
    thread->post("the change of rate control",
                 [paced = session.rateControl()](GstElement *running) { setRateControl(running, paced); });
    idleTimer.start(idleTime);
}

void StepEngine::idle()
{
    if (!session.framesMove() && target && onTheirWay == 0)
        session.pauseStream();
}

bool StepEngine::end()
{
    cancelFetchBeside();
    pauseTimer.stop();
    warmedThisPause = false;
    idleTimer.stop();
    if (!target || !gate)
        return false;
    target.reset();
    onTheirWay = 0;
    backWaiting = 0;
    // The frames on their way belong to the steps, and play's seek follows.
    gate->openAfterFlush();
    thread->post("the end of the steps",
                 [videoSink = sink, conversion = converter, paced = session.rateControl()](GstElement *running) {
                     setRateControl(running, paced);
                     g_object_set(videoSink, "sync", TRUE, "async", TRUE, "qos", TRUE, nullptr);
                     g_object_set(conversion, "qos", TRUE, nullptr);
                 });
    return true;
}

void StepEngine::paused()
{
    if (!warmedThisPause && gate)
        pauseTimer.start(warmTime);
}

void StepEngine::warmUp()
{
    if (session.framesMove() || target || besideFetch || !gate || warmedThisPause)
        return;
    const GstClockTime shown = gate->lastTimestamp();
    const std::optional<gint64> start = session.recordingStart();
    if (!GST_CLOCK_TIME_IS_VALID(shown) || (start && gint64(shown) <= *start + sameFrame))
        return;
    warmedThisPause = true;
    const GstClockTime duration = frameDuration();
    qDebug() << "    paused: fetching the frames before" << gint64(shown) << "beside the stream";
    fetchBeside(shown > duration ? shown - duration : 0, shown, true);
}

void StepEngine::fetchAhead()
{
    if (besideFetch || !gate)
        return;
    const std::optional<StepGate::Kept> kept = gate->kept();
    if (!kept)
        return;
    // Not yet into the GOP that the last fetch brought.
    if (nextFetchPast && nextFetchFlushes == kept->flushes && kept->onScreen + sameFrame >= *nextFetchPast)
        return;
    const std::optional<gint64> start = session.recordingStart();
    if (start && gint64(kept->earliest) <= *start + sameFrame)
        return;
    const GstClockTime duration = frameDuration();
    if (kept->earliest <= duration)
        return;
    besideFlushes = kept->flushes;
    besideBefore = kept->earliest;
    qDebug() << "    fetching the frames before" << gint64(kept->earliest) << "beside the stream";
    fetchBeside(kept->earliest - duration, kept->earliest - duration / 2, false);
}

void StepEngine::fetchBeside(GstClockTime from, GstClockTime through, bool forPause)
{
    const std::optional<QByteArray> location = session.fetchLocation();
    if (!location || !pipelineCalls)
        return;
    finishing.remove_if([](const std::unique_ptr<FrameFetch> &fetch) { return fetch->finished(); });
    const guint64 number = ++besideNumber;
    besideForPause = forPause;
    besideFetch = std::make_unique<FrameFetch>(
        *location, from, through, gate->makeRoom(),
        [this, calls = pipelineCalls, followed = generation, number](std::vector<GstBufferPtr> frames) {
            auto shared = std::make_shared<std::vector<GstBufferPtr>>(std::move(frames));
            calls->post([this, followed, number, shared] { fetchedBeside(followed, number, std::move(*shared)); });
        });
}

void StepEngine::fetchedBeside(guint64 followed, guint64 number, std::vector<GstBufferPtr> frames)
{
    if (followed != generation || number != besideNumber || !besideFetch || !gate)
        return;
    cancelFetchBeside();
    const size_t count = frames.size();
    const GstClockTime last = frames.empty() ? GST_CLOCK_TIME_NONE : GST_BUFFER_PTS(frames.back().get());
    const bool kept
        = besideForPause ? gate->holdWith(std::move(frames)) : gate->keepBefore(std::move(frames), besideFlushes);
    qDebug() << "    fetched" << count << "frames beside the stream," << (kept ? "kept" : "not wanted now");
    if (kept && besideForPause) {
        // The gate holds the stream as after a step to the paused frame: play ends it as it ends
        // steps, with a seek that goes on from that frame.
        target = gint64(last);
        transport.seekTo(gint64(last));
    } else if (kept) {
        nextFetchPast = besideBefore;
        nextFetchFlushes = besideFlushes;
    }
    takeWaitingBack();
}

void StepEngine::cancelFetchBeside()
{
    if (besideFetch) {
        besideFetch->cancel();
        finishing.push_back(std::move(besideFetch));
    }
    finishing.remove_if([](const std::unique_ptr<FrameFetch> &fetch) { return fetch->finished(); });
}
