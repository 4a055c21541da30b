#pragma once

#include "engine/playbacksession.h"

#include <QLabel>

#include <optional>

// What one camera's stream does, in words, under its tile, once the window shows several: its
// state, its failures, and "No recording" when it has no frame near the view's instant: while it
// plays, in a hole of its recording; open, before its start or past its end.
class TileCaption : public QLabel
{
    Q_OBJECT

public:
    explicit TileCaption(QWidget *parent = nullptr);

    // The camera's number, and the session it follows from now on.
    void follow(int camera, PlaybackSession *session);
    // The view's wall-clock instant, on each tick of the window's clock.
    void showInstant(gint64 instant);
    // What became of the user's action on this camera, as a snapshot's file, until the stream
    // says more.
    void say(const QString &what);

private:
    int number = 1;
    PlaybackSession *followed = nullptr;
    QString said;
    bool reopened = false; // the stream was opened again, for want of an answer
    // The latest hole the stream went across, and whether the caption says so.
    std::optional<Extent> hole;
    bool inHole = false;
    bool outside = false; // of the recording's extent
};
