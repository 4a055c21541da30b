#include "engine/playbacksession.h"

#include "pipeline/handlers.h"
#include "pipeline/pipelinethread.h"
#include "pipeline/recordingholes.h"
#include "pipeline/requiredelements.h"
#include "pipeline/stalledpreroll.h"
#include "pipeline/streamkind.h"
#include "pipeline/streampipeline.h"
#include "pipeline/urlmask.h"

#include <QDebug>

#include <algorithm>
#include <utility>

PlaybackSession::PlaybackSession(VideoOutput &videoOutput, QObject *parent)
    : QObject(parent)
    , output(videoOutput)
    , steps(*this, transport, this)
{
    qRegisterMetaType<PlaybackSession::State>();
    qRegisterMetaType<StreamFailure>();
}

PlaybackSession::~PlaybackSession()
{
    if (pipeline)
        releasePipeline();
}

void PlaybackSession::setUrl(const QString &url)
{
    streamUrl = url;
    streamCredentials.reset();
}

void PlaybackSession::setCredentials(const std::optional<StreamCredentials> &credentials)
{
    streamCredentials = credentials;
}

void PlaybackSession::setTcp(bool tcp)
{
    tcpTransport = tcp;
}

void PlaybackSession::setRateControl(bool paced)
{
    pacedByServer = paced;
}

void PlaybackSession::setHolesSkipped(bool skipped)
{
    holesSkipped = skipped;
}

bool PlaybackSession::open()
{
    if (const RequiredElement *missing = firstMissingElement()) {
        g_printerr("Cannot play: the GStreamer element \"%s\" is missing; the package %s provides it.\n",
                   missing->factory, missing->package);
        return false;
    }
    qDebug() << "[setGstRtspVideo] rtspUrl = " << maskPassword(streamUrl);
    const guint64 built = ++generation;
    StreamPipeline stream
        = buildStreamPipeline({sourceLocation(streamUrl, streamCredentials), tcpTransport, pacedByServer});
    openedLocation = sourceLocation(streamUrl, streamCredentials);
    pipeline = std::move(stream.pipeline);
    sink = stream.videoSink;
    drawDelay = std::make_unique<DrawDelay>(sink, stream.overlayOutput.get());
    const std::shared_ptr<CallGate> calls = std::make_shared<CallGate>(this);
    pipelineCalls = calls;
    pipelineThread = std::make_unique<PipelineThread>(pipeline.get(), [this, calls, built](const std::string &what) {
        calls->post([this, built, what] { unanswered(built, what); });
    });

    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_add_signal_watch(bus.get());
    g_signal_connect_data(
        bus.get(), "message", G_CALLBACK(onBusMessage),
        new BusReports{[this](int percent) { onBuffering(percent); },
                       [this](const BusProblem &problem) { onError(problem); },
                       [this](const BusProblem &problem) { onWarning(problem); }, [this] { onEnd(); },
                       [this](const std::string &why) {
                           fail({StreamFailure::Kind::NoVideo, serverOf(streamUrl), QString::fromStdString(why)});
                       }},
        [](gpointer data, GClosure *) { delete static_cast<BusReports *>(data); }, GConnectFlags(0));
    watchPipelineStart(bus.get(), calls, [this, built] { pipelinePlaying(built); });

    playAcrossHoles(stream.packets.get(), stream.overlayInput.get(), stream.overlayOutput.get(),
                    holesSkipped ? Holes::Skipped : Holes::WaitedOut,
                    [this, calls, built](GstClockTime from, GstClockTime to) {
                        calls->post([this, built, from, to] {
                            if (built == generation)
                                emit holeCrossed(gint64(from), gint64(to));
                        });
                    });
    transport.follow(sink);
    steps.follow(sink, stream.decodedFrames.get(), pipelineThread.get(), calls);
    watchStreamKind(stream.source, stream.fromSource.get(), transport.liveFlag());
    recording.reset();
    recordingDescribed = false;
    serverClosed = false;
    restartAtPlay = false;
    emit streamOpened();
    watchRecordingExtent(stream.source, [this, calls, built](std::optional<Extent> extent) {
        calls->post([this, built, extent] {
            if (built != generation)
                return;
            if (extent)
                describe(*extent);
            else if (transport.isLive())
                emit liveDescribed();
        });
    });
    watchPlayedRanges(stream.fromSource.get(), [this, calls, built](Extent range) {
        calls->post([this, built, range] {
            if (built == generation && !transport.isLive())
                played(range);
        });
    });

    output.attach(sink);
    // Setting up the sink takes a while: on the pipeline's thread.
    pipelineThread->post("the opening of the stream",
                         [](GstElement *running) { gst_element_set_state(running, GST_STATE_PAUSED); });
    return true;
}

void PlaybackSession::releasePipeline()
{
    // The watch holds the bus and would call back into this session after it is gone.
    GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    g_signal_handlers_disconnect_matched(bus.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onBusMessage), nullptr);
    gst_bus_remove_signal_watch(bus.get());
    pipelineCalls->cutOff();
    ++generation;
    // Stopping takes a while on the pipeline's thread; the window shows none of it.
    const GstPadPtr sinkPad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(
        sinkPad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    // No more steps reported; a held frame goes on, into the probe above.
    steps.forget();
    drawDelay.reset();
    pipelineThread->finish();
    finishingPipelines.remove_if(
        [](const std::unique_ptr<PipelineThread> &finishing) { return finishing->finished(); });
    finishingPipelines.push_back(std::move(pipelineThread));
    pipeline.reset();
    sink = nullptr;
}

void PlaybackSession::changeState(GstState state)
{
    const guint64 requesting = generation;
    pipelineThread->post(std::string("the change to ") + gst_element_state_get_name(state),
                         [this, calls = pipelineCalls, requesting, state](GstElement *running) {
                             const GstStateChangeReturn result = gst_element_set_state(running, state);
                             // Waiting for a frame before it plays: see playSources.
                             if (state == GST_STATE_PLAYING && result == GST_STATE_CHANGE_ASYNC)
                                 playSources(running);
                             if (result == GST_STATE_CHANGE_FAILURE)
                                 calls->post([this, requesting, state] { refused(requesting, state); });
                         });
}

void PlaybackSession::refused(guint64 refusedGeneration, GstState state)
{
    if (refusedGeneration != generation) // released since
        return;
    releasePipeline();
    playing = false;
    qWarning("The pipeline refused to change state to %s", gst_element_state_get_name(state));
    emit stateChanged(State::Failed);
    emit stateRefused(state);
}

void PlaybackSession::play()
{
    if (!pipeline && !open())
        return;
    playing = true;
    // After the end, from the start again; in reverse, from the end. The pipeline plays on, at the
    // end of its stream, until the seek takes it back.
    if (std::exchange(restartAtPlay, false) && recording && transport.speed() != 0) {
        transport.resume();
        seek(transport.reverse() ? recording->second : recording->first, true);
        emit stateChanged(State::Playing);
        return;
    }
    // At speed 0 the picture holds, as while paused, until the speed changes.
    stillAtZero = transport.speed() == 0 && !transport.isLive();
    if (!stillAtZero)
        playOn();
    emit stateChanged(transport.waitingForPlay() && !stillAtZero ? State::Connecting : State::Playing);
}

void PlaybackSession::playOn()
{
    const bool afterSteps = steps.end();
    // The first seek waits for the stream to play (pipelinePlaying), rather than this command.
    changeState(GST_STATE_PLAYING);
    // Steps may have left the pipeline playing, so that it reports no new start: the seek that
    // sets the frames' times right again goes now, after the state change.
    if (afterSteps)
        pipelinePlaying(generation);
}

void PlaybackSession::pipelinePlaying(guint64 playingGeneration)
{
    // Paused again meanwhile, or held at speed 0: the seeks go on waiting.
    if (playingGeneration != generation || !pipeline || !framesMove() || !transport.waitingForPlay())
        return;
    // Applies the speed, direction and frame mode, and any seek asked for meanwhile.
    // A live stream plays as the server sends it.
    if (transport.resume() && !transport.isLive())
        seek(0, false);
    emit stateChanged(State::Playing);
}

void PlaybackSession::pause()
{
    showPaused();
    if (pipeline) {
        changeState(GST_STATE_PAUSED);
        steps.paused();
    }
}

void PlaybackSession::showPaused()
{
    qDebug() << "PAUSE called";
    if (pipeline)
        transport.hold();
    playing = false;
    stillAtZero = false;
    emit stateChanged(State::Paused);
}

void PlaybackSession::stop()
{
    if (pipeline)
        releasePipeline();
    playing = false;
    stillAtZero = false;
    emit stateChanged(State::Stopped);
}

void PlaybackSession::fail(const StreamFailure &failure)
{
    if (!pipeline)
        return;
    releasePipeline();
    playing = false;
    stillAtZero = false;
    emit stateChanged(State::Failed);
    emit failed(failure);
}

std::optional<QByteArray> PlaybackSession::fetchLocation() const
{
    // Over UDP, or live, the frames' times count from the session's start.
    if (!pipeline || !tcpTransport || transport.isLive())
        return std::nullopt;
    return openedLocation;
}

std::optional<gint64> PlaybackSession::recordingStart() const
{
    return recording ? std::optional<gint64>(recording->first) : std::nullopt;
}

void PlaybackSession::pauseStream()
{
    if (pipeline)
        changeState(GST_STATE_PAUSED);
}

void PlaybackSession::onBuffering(int percent)
{
    // In turn with the state changes that the window asked for.
    if (percent < 100)
        changeState(GST_STATE_PAUSED);
    else if (playing) // a stream the user paused stays paused
        changeState(GST_STATE_PLAYING);
}

void PlaybackSession::onError(const BusProblem &problem)
{
    const StreamFailure failure = failureOf(problem, streamUrl);
    fail(failure);
    if (failure.kind == StreamFailure::Kind::Unauthorized)
        emit credentialsWanted();
}

void PlaybackSession::onWarning(const BusProblem &problem)
{
    // Before it ends the stream.
    if (failureOf(problem, streamUrl).kind == StreamFailure::Kind::ServerClosed)
        serverClosed = true;
}

void PlaybackSession::onEnd()
{
    if (serverClosed) {
        fail({StreamFailure::Kind::ServerClosed, serverOf(streamUrl), {}});
        return;
    }
    // A step's fetch runs unpaced through the rest of a range, and ends it long before the picture
    // gets there: the recording has not run out.
    if (!framesMove())
        return;
    // The last frame stays on screen; a seek or step goes on from it, and play starts the
    // recording again. Paused, the sink would say the end once more as it plays again.
    playing = false;
    stillAtZero = false;
    transport.hold();
    restartAtPlay = true;
    emit stateChanged(State::Ended);
    emit ended();
}

void PlaybackSession::describe(const Extent &extent)
{
    recording = extent;
    recordingDescribed = true;
    emit extentDescribed(extent);
}

void PlaybackSession::played(const Extent &range)
{
    if (!recordingDescribed)
        recording = recording
            ? Extent{std::min(recording->first, range.first), std::max(recording->second, range.second)}
            : range;
    emit rangePlayed(range);
}

gint64 PlaybackSession::withinRecording(gint64 target)
{
    if (!recording || (target >= recording->first && target <= recording->second))
        return target;
    emit outsideRecording(target, *recording);
    return std::clamp(target, recording->first, recording->second);
}

// A server that leaves a seek or step unanswered leaves the picture standing for good, and every
// later action waits behind it. A new session, at the position the user wants now and with the
// speed, direction and frame mode now set, brings the picture back if the server still serves.
void PlaybackSession::unanswered(guint64 stuckGeneration, const std::string &what)
{
    if (stuckGeneration != generation) // released since
        return;
    const auto bound = static_cast<long long>(PipelineThread::answerTime.count());
    // Nothing ever came: the source's own timeout and the stall notice say so, and a new session
    // would wait the same.
    if (steps.latestFrame() == GST_CLOCK_TIME_NONE) {
        g_print("The server did not answer %s within %lld s.\n", what.c_str(), bound);
        emit requestUnanswered(QString::fromStdString(what), false);
        return;
    }
    g_print("The server did not answer %s within %lld s; opening the stream again.\n", what.c_str(), bound);
    emit requestUnanswered(QString::fromStdString(what), true);
    const std::optional<gint64> wanted = position();
    const bool wasPlaying = playing;
    releasePipeline();
    if (!open())
        return;
    // The new stream's first seek carries it, once the stream plays.
    transport.seekTo(wanted);
    if (wasPlaying)
        play();
}

void PlaybackSession::watchFrames()
{
    switch (stallNotice.tick(framesMove() && pipeline, steps.latestFrame())) {
    case StallNotice::Said::Stalled:
        emit noNewFrame();
        break;
    case StallNotice::Said::Resumed:
        emit framesAgain();
        break;
    case StallNotice::Said::Nothing:
        break;
    }
}

bool PlaybackSession::holdForStep(bool pausing)
{
    if (!pipeline) {
        qDebug() << "    Gstreamer pipeline not running, aborting.";
        return false;
    }
    if (!sink) {
        qDebug() << "    Video sink not found, aborting.";
        return false;
    }
    if (refusedOnLive())
        return false;
    // From play the server streams on, its frames held at the gate: pausing it could lose one.
    if (pausing && playing)
        showPaused();
    return true;
}

void PlaybackSession::stepForward()
{
    restartAtPlay = false;
    steps.forward();
}

void PlaybackSession::stepBack()
{
    restartAtPlay = false;
    steps.back();
}

void PlaybackSession::goTo(gint64 position)
{
    seek(position, true);
}

bool PlaybackSession::refusedOnLive()
{
    if (!pipeline || !transport.isLive())
        return false;
    qDebug() << "    The stream is live: it cannot be sought, stepped, sped up or played backwards.";
    emit refusedLive();
    return true;
}
