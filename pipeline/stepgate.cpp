#include "pipeline/stepgate.h"

#include "pipeline/stepleadup.h"

#include <chrono>

namespace {

// A held frame looks this often whether its pad is being flushed or shut down.
constexpr auto flushCheck = std::chrono::milliseconds(50);
// Frames' times this close are of one frame.
constexpr GstClockTime sameInstant = GST_MSECOND;
// Further apart than this, two frames are not neighbours (a seek lies between them).
constexpr GstClockTime longestFrame = GST_SECOND;
// The copies kept for steps: nearly three seconds of 1080p at 30 frames/s, as decoded.
constexpr gsize keptBound = 256 * 1024 * 1024;
// A kept frame waits this long, at most, for the streaming thread to let go of the gate's pad.
constexpr auto drawWait = std::chrono::seconds(2);
constexpr auto drawRetry = std::chrono::milliseconds(5);

// A kept frame fetched beside the stream may lie before the segment the stream plays in, where
// the elements after the gate would drop it: the same segment, opened earlier, takes it in.
void coverBySegment(GstPad *pad, GstClockTime timestamp)
{
    const GstEventPtr current(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!current || !GST_CLOCK_TIME_IS_VALID(timestamp))
        return;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(current.get(), &segment);
    if (segment->format != GST_FORMAT_TIME || timestamp >= segment->start)
        return;
    if (GstEvent *wide = openedEarlier(current.get()))
        gst_pad_send_event(pad, wide);
}

} // namespace

StepGate::StepGate(GstPad *decodedFrames, Passed passed, Missing missing)
    : pad(GST_PAD(gst_object_ref(decodedFrames)))
{
    state->passed = std::move(passed);
    state->missing = std::move(missing);
    const auto release = [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); };
    bufferProbe
        = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new std::shared_ptr<State>(state), release);
    eventProbe = gst_pad_add_probe(
        pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), onEvent,
        new std::shared_ptr<State>(state), release);
}

StepGate::~StepGate()
{
    cutOff();
    {
        // The stream is let go: the frame held, and those after it, go nowhere, so that nothing
        // after the gate takes them for the next frame, across a hole say.
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->reset(false, false);
        state->lettingGo = true;
        state->forgetKept();
    }
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; },
        nullptr, nullptr);
    gst_pad_remove_probe(pad.get(), bufferProbe);
    gst_pad_remove_probe(pad.get(), eventProbe);
}

void StepGate::open()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->reset(true, false);
    state->forgetKept();
}

void StepGate::openAfterFlush()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->reset(false, true);
    state->openAtFlush = true;
    state->forgetKept();
}

void StepGate::allow(int frames)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->open = false;
    state->openAtFlush = false;
    state->allowance += frames;
    state->changed.notify_all();
}

guint64 StepGate::passFirstAfterFlush(GstClockTime from, int frames)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->reset(false, true);
    state->allowance = frames;
    state->from = from;
    return ++state->fetches;
}

guint64 StepGate::passLastBefore(GstClockTime before)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->reset(false, true);
    state->allowance = 1;
    state->keepLeadUp = true;
    state->showLastKept = true;
    state->from = before;
    return ++state->fetches;
}

std::optional<GstClockTime> StepGate::queueKept(bool later)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    State &gate = *state;
    if (gate.open || !gate.keptShown || (later ? gate.onScreen + 1 >= gate.kept.size() : gate.onScreen == 0))
        return std::nullopt;
    gate.onScreen = later ? gate.onScreen + 1 : gate.onScreen - 1;
    GstBuffer *frame = gate.kept[gate.onScreen].get();
    gate.queued.reset(gst_buffer_ref(frame));
    gate.changed.notify_all();
    return GST_BUFFER_PTS(frame);
}

bool StepGate::shownAll() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return !state->open && state->allowance == 0 && !state->awaitingFlush && !state->showLastKept && state->keptShown;
}

std::optional<StepGate::Kept> StepGate::kept() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    const State &gate = *state;
    if (gate.open || !gate.keptShown || gate.kept.empty() || gate.onScreen >= gate.kept.size())
        return std::nullopt;
    return Kept{GST_BUFFER_PTS(gate.kept.front().get()), GST_BUFFER_PTS(gate.kept[gate.onScreen].get()), gate.flushes};
}

bool StepGate::keepBefore(std::vector<GstBufferPtr> frames, guint64 flushes)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    State &gate = *state;
    if (gate.open || !gate.keptShown || gate.kept.empty() || gate.flushes != flushes)
        return false;
    const GstClockTime earliest = GST_BUFFER_PTS(gate.kept.front().get());
    const GstClockTime duration = durationAt(pad.get(), gate.duration);
    // Only those before the earliest, and only if they reach it.
    while (!frames.empty() && GST_BUFFER_PTS(frames.back().get()) + sameInstant >= earliest)
        frames.pop_back();
    if (frames.empty() || !GST_CLOCK_TIME_IS_VALID(duration)
        || earliest - GST_BUFFER_PTS(frames.back().get()) > duration + duration / 2)
        return false;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        gate.keptBytes += gst_buffer_get_size(frame->get());
        gate.kept.push_front(std::move(*frame));
        ++gate.onScreen;
    }
    gate.trim();
    return true;
}

bool StepGate::holdWith(std::vector<GstBufferPtr> frames)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    State &gate = *state;
    if (!gate.open || gate.awaitingFlush || frames.empty() || !GST_CLOCK_TIME_IS_VALID(gate.last)
        || GST_CLOCK_DIFF(GST_BUFFER_PTS(frames.back().get()), gate.last) > GstClockTimeDiff(sameInstant)
        || GST_CLOCK_DIFF(gate.last, GST_BUFFER_PTS(frames.back().get())) > GstClockTimeDiff(sameInstant))
        return false;
    gate.reset(false, false);
    gate.forgetKept();
    for (GstBufferPtr &frame : frames) {
        gate.keptBytes += gst_buffer_get_size(frame.get());
        gate.kept.push_back(std::move(frame));
    }
    gate.onScreen = gate.kept.size() - 1;
    gate.keptShown = true;
    gate.trim();
    return true;
}

gsize StepGate::makeRoom()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    State &gate = *state;
    // The fetch brings the frames ahead of a user stepping back: those behind go, the latest
    // first. By distance alone the earliest would go when the one on screen is nearer the latest,
    // and the fetch would no longer reach them.
    while (gate.keptBytes > keptBound / 2 && gate.kept.size() > gate.onScreen + 1) {
        gate.keptBytes -= gst_buffer_get_size(gate.kept.back().get());
        gate.kept.pop_back();
    }
    return gate.keptBytes < keptBound ? keptBound - gate.keptBytes : 0;
}

std::function<void()> StepGate::queuedDrawer() const
{
    const std::shared_ptr<GstPad> gatePad(GST_PAD(gst_object_ref(pad.get())), GstObjectUnref());
    return [gate = state, gatePad] {
        const auto deadline = std::chrono::steady_clock::now() + drawWait;
        std::unique_lock<std::mutex> lock(gate->mutex);
        while (gate->queued && std::chrono::steady_clock::now() < deadline) {
            // Holding a frame, the streaming thread holds the pad too: it draws the kept one.
            if (gate->holding) {
                gate->changed.notify_all();
                gate->changed.wait_for(lock, drawRetry);
                continue;
            }
            lock.unlock();
            const bool taken = GST_PAD_STREAM_TRYLOCK(gatePad.get());
            lock.lock();
            if (!taken) {
                gate->changed.wait_for(lock, drawRetry);
                continue;
            }
            if (gate->queued)
                gate->draw(lock, gatePad.get());
            GST_PAD_STREAM_UNLOCK(gatePad.get());
        }
        gate->queued.reset();
    };
}

std::function<void(GstElement *)> StepGate::decoderWatcher() const
{
    return [gate = state](GstElement *pipeline) {
        // Once per decoder: the codec may change it.
        static const char watched[] = "step-gate-watched";
        const GstPadPtr input = videoDecoderInput(pipeline);
        if (!input || g_object_get_data(G_OBJECT(input.get()), watched))
            return;
        g_object_set_data(G_OBJECT(input.get()), watched, GINT_TO_POINTER(1));
        gst_pad_add_probe(input.get(),
                          GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          onDecoderEvent, new std::shared_ptr<State>(gate),
                          [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); });
    };
}

GstClockTime StepGate::lastTimestamp() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->last;
}

GstClockTime StepGate::frameDuration() const
{
    GstClockTime measured = GST_CLOCK_TIME_NONE;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        measured = state->duration;
    }
    return durationAt(pad.get(), measured);
}

void StepGate::cutOff()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->passed = nullptr;
    state->missing = nullptr;
}

void StepGate::State::reset(bool opened, bool flushAhead)
{
    open = opened;
    openAtFlush = false;
    allowance = 0;
    lost = false;
    awaitingFlush = flushAhead;
    keepLeadUp = false;
    showLastKept = false;
    from = GST_CLOCK_TIME_NONE;
    changed.notify_all();
}

void StepGate::State::forgetKept()
{
    kept.clear();
    keptBytes = 0;
    onScreen = 0;
    keptShown = false;
    queued.reset();
}

GstClockTime StepGate::State::shownTimestamp() const
{
    return keptShown && onScreen < kept.size() ? GST_BUFFER_PTS(kept[onScreen].get()) : last;
}

bool StepGate::State::keep(std::unique_lock<std::mutex> &lock, GstBuffer *frame)
{
    const guint64 flushed = flushes;
    lock.unlock();
    // A copy of its own: the frame's memory may come from a pool that upstream waits on.
    GstBufferPtr copy(gst_buffer_copy_deep(frame));
    lock.lock();
    if (!copy || flushes != flushed)
        return false;
    keptBytes += gst_buffer_get_size(copy.get());
    kept.push_back(std::move(copy));
    trim();
    return true;
}

void StepGate::State::trim()
{
    while (keptBytes > keptBound && kept.size() > 1) {
        if (kept.size() - 1 - onScreen > onScreen) {
            keptBytes -= gst_buffer_get_size(kept.back().get());
            kept.pop_back();
            continue;
        }
        keptBytes -= gst_buffer_get_size(kept.front().get());
        kept.pop_front();
        if (onScreen > 0)
            --onScreen;
    }
}

void StepGate::State::draw(std::unique_lock<std::mutex> &lock, GstPad *pad)
{
    GstBuffer *frame = queued.release();
    drawing = frame;
    lock.unlock();
    coverBySegment(pad, GST_BUFFER_PTS(frame));
    gst_pad_chain(pad, frame);
    lock.lock();
    drawing = nullptr;
    changed.notify_all();
}

void StepGate::State::showLastOfKept(std::unique_lock<std::mutex> &lock, GstPad *pad)
{
    showLastKept = false;
    allowance = 0;
    from = GST_CLOCK_TIME_NONE;
    onScreen = kept.size() - 1;
    keptShown = true;
    GstBuffer *before = kept.back().get();
    if (passed)
        passed(GST_BUFFER_PTS(before), fetches);
    queued.reset(gst_buffer_ref(before));
    draw(lock, pad);
}

void StepGate::noteFrame(State &state, GstClockTime timestamp)
{
    // The shortest time between neighbours: frame modes and seeks leave wider gaps.
    if (GST_CLOCK_TIME_IS_VALID(state.last) && timestamp > state.last && timestamp - state.last < longestFrame
        && (!GST_CLOCK_TIME_IS_VALID(state.duration) || timestamp - state.last < state.duration))
        state.duration = timestamp - state.last;
    state.last = timestamp;
}

GstClockTime StepGate::durationAt(GstPad *pad, GstClockTime measured)
{
    const GstCapsPtr caps(gst_pad_get_current_caps(pad));
    const GstStructure *format
        = caps && !gst_caps_is_empty(caps.get()) ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    gint frames = 0;
    gint seconds = 0;
    if (format && gst_structure_get_fraction(format, "framerate", &frames, &seconds) && frames > 0 && seconds > 0)
        return gst_util_uint64_scale_int(GST_SECOND, seconds, frames);
    // A stream without a frame rate: the frames themselves tell.
    return measured;
}

bool StepGate::skipsAFrame(const State &state, GstPad *pad, GstClockTime timestamp)
{
    const GstClockTime shown = state.shownTimestamp();
    const GstClockTime duration = durationAt(pad, state.duration);
    return GST_CLOCK_TIME_IS_VALID(shown) && GST_CLOCK_TIME_IS_VALID(duration) && GST_CLOCK_TIME_IS_VALID(timestamp)
        && timestamp > shown + duration + duration / 2;
}

GstPadProbeReturn StepGate::onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime timestamp = GST_BUFFER_PTS(frame);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (frame == state.drawing)
        return GST_PAD_PROBE_OK;
    for (;;) {
        if (state.lettingGo)
            return GST_PAD_PROBE_DROP;
        if (state.open) {
            noteFrame(state, timestamp);
            return GST_PAD_PROBE_OK;
        }
        if (state.awaitingFlush)
            return GST_PAD_PROBE_DROP;
        // Those that only lead up to the target: kept, once the decoder lets them out.
        if (GST_CLOCK_TIME_IS_VALID(state.from) && GST_CLOCK_TIME_IS_VALID(timestamp) && timestamp < state.from) {
            if (state.keepLeadUp && state.leadUpOpen)
                state.keep(lock, frame);
            return GST_PAD_PROBE_DROP;
        }
        // A step back: the frame before this one, from its copy, while this one waits as the next.
        if (state.showLastKept && !state.kept.empty()) {
            state.showLastOfKept(lock, pad);
            continue;
        }
        // The frames after the first of a fetch follow on from the one on screen. One that does
        // not is held until the fetch of the missing one flushes it; a hole in the recording
        // costs such a fetch too, which lands on this same frame.
        if (state.allowance > 0 && !state.lost && !GST_CLOCK_TIME_IS_VALID(state.from)
            && skipsAFrame(state, pad, timestamp)) {
            state.lost = true;
            if (state.missing)
                state.missing(state.shownTimestamp() + durationAt(pad, state.duration), state.fetches);
        }
        if (state.allowance > 0 && !state.lost) {
            --state.allowance;
            state.from = GST_CLOCK_TIME_NONE;
            state.showLastKept = false;
            noteFrame(state, timestamp);
            if (state.passed)
                state.passed(timestamp, state.fetches);
            // Until its copy is in, no kept frame is its neighbour.
            state.keptShown = false;
            state.keptShown = state.keep(lock, frame);
            state.onScreen = state.kept.empty() ? 0 : state.kept.size() - 1;
            return GST_PAD_PROBE_OK;
        }
        // Held: a flush (a seek, or the pipeline going down) lets go of it.
        if (GST_PAD_IS_FLUSHING(pad))
            return GST_PAD_PROBE_DROP;
        if (state.queued) {
            state.draw(lock, pad);
            continue;
        }
        state.holding = true;
        state.changed.wait_for(lock, flushCheck);
        state.holding = false;
    }
}

GstPadProbeReturn StepGate::onEvent(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    std::unique_lock<std::mutex> lock(state.mutex);
    if (type == GST_EVENT_EOS) {
        // The range ran out before a frame after the one wanted came: the last kept is the one.
        if (!state.open && !state.awaitingFlush && state.showLastKept && !state.kept.empty())
            state.showLastOfKept(lock, pad);
        return GST_PAD_PROBE_OK;
    }
    if (type != GST_EVENT_FLUSH_START && type != GST_EVENT_FLUSH_STOP)
        return GST_PAD_PROBE_OK;
    if (type == GST_EVENT_FLUSH_STOP) {
        state.awaitingFlush = false;
        state.open = state.open || state.openAtFlush;
        state.openAtFlush = false;
    }
    ++state.flushes;
    state.leadUpOpen = false;
    state.forgetKept();
    state.changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn StepGate::onDecoderEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    State &state = **static_cast<std::shared_ptr<State> *>(data);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    const std::lock_guard<std::mutex> lock(state.mutex);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        // A step's seek: the sink's pad has yet to see the flush.
        state.widenNext = state.keepLeadUp && state.awaitingFlush;
        break;
    case GST_EVENT_SEGMENT:
        if (state.widenNext) {
            state.widenNext = false;
            if (GstEvent *wide = openedEarlier(event)) {
                gst_event_unref(event);
                GST_PAD_PROBE_INFO_DATA(info) = wide;
                state.leadUpOpen = true;
            }
        }
        break;
    default:
        break;
    }
    return GST_PAD_PROBE_OK;
}
