#pragma once

#include "engine/playbacksession.h"
#include "player/tilecaption.h"
#include "player/widgetoutput.h"

#include <QFrame>

#include <memory>

// A camera after the first: its tile in the video area, the caption under it, and its session.
struct CameraTile
{
    explicit CameraTile(QWidget *window);
    ~CameraTile();
    CameraTile(const CameraTile &) = delete;
    CameraTile &operator=(const CameraTile &) = delete;

    QFrame *view;
    TileCaption *caption;
    WidgetOutput output;
    // Last, so gone first: its sink stops drawing before the tile goes.
    std::unique_ptr<PlaybackSession> session;
};
