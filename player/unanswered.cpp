#include "player/videoplayer.h"

// A server that leaves a seek or step unanswered leaves the picture standing for good, and every
// later action waits behind it. A new session, at the position the user wants now and with the
// speed, direction and frame mode now set, brings the picture back if the server still serves.
void VideoPlayer::requestUnanswered(const GstElement *stuckPipeline, const std::string &what)
{
    if (stuckPipeline != pipeline.get()) // released since
        return;
    const auto bound = static_cast<long long>(PipelineThread::answerTime.count());
    // Nothing ever came: the source's own timeout and the stall notice say so, and a new session
    // would wait the same.
    if (!stepGate || stepGate->lastTimestamp() == GST_CLOCK_TIME_NONE) {
        g_print("The server did not answer %s within %lld s.\n", what.c_str(), bound);
        return;
    }
    g_print("The server did not answer %s within %lld s; opening the stream again.\n", what.c_str(), bound);
    const std::optional<gint64> wanted = currentPosition();
    const bool wasPlaying = playing;
    releasePipeline();
    if (!setGstRtspVideo())
        return;
    // The new stream's first seek carries it, once the stream plays.
    transport.seekTo(wanted);
    if (wasPlaying)
        play();
}
