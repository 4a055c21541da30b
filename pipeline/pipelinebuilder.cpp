#include "player/videoplayer.h"

// The stream's pipeline is the session's; see buildStreamPipeline for its elements.
bool VideoPlayer::setGstRtspVideo()
{
    return session->open();
}
