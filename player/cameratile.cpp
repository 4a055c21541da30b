#include "player/cameratile.h"

CameraTile::CameraTile(QWidget *window)
    : view(new QFrame(window))
    , caption(new TileCaption(window))
    , session(std::make_unique<PlaybackSession>(output))
{
    // As the first camera's view: the sink draws into the tile's own native window.
    view->setAttribute(Qt::WA_NativeWindow);
    view->setMinimumSize(160, 120);
    view->setToolTip(QStringLiteral("Double-click or F11: full screen; Escape leaves it. Ctrl+Q closes"));
    output.showIn(view);
}

CameraTile::~CameraTile()
{
    session.reset();
    delete caption;
    delete view;
}
