#pragma once

#include "pipeline/handlers.h"

#include <QString>

// Why a stream could not be played, or stopped: what kind of fault, and the server it was on.
struct StreamFailure
{
    enum class Kind {
        NoUrl,        // no RTSP URL to open
        Refused,      // nothing accepts connections there
        NotFound,     // the server has no such stream (404)
        NotRtsp,      // what answers does not speak RTSP
        Unauthorized, // the server asks for credentials, or refused those given
        NoVideo,      // the stream holds no video the player can show
        ServerClosed, // the server ended the connection in the middle of the stream
        Other,
    };
    Kind kind;
    QString server; // "host:port", never with a user or password
    QString detail; // for NoVideo, why; for Other, GStreamer's message
};

// "host:port" of an RTSP URL, 554 if it names no port; empty for none.
QString serverOf(const QString &url);

// What an error of the stream's pipeline says of the stream at url.
StreamFailure failureOf(const BusProblem &problem, const QString &url);
