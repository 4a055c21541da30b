/*
 * Fills the screen with the video by hiding the window's other direct children and dropping the
 * layout's margins. Going in records what was hidden and the old margins, and leaving puts back
 * just that, so a widget hidden beforehand stays hidden. Double-clicks arrive through an event
 * filter on the video and the tiles' views.
 */
#include "player/fullscreen.h"

#include <algorithm>

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QWidget>

FullScreen::FullScreen(QWidget *mainWindow, QWidget *videoArea)
    : QObject(mainWindow)
    , window(mainWindow)
    , video(videoArea)
{
    video->installEventFilter(this);
}

void FullScreen::addTile(QWidget *view, QWidget *caption)
{
    // A QPointer turns null once its widget is deleted, so entries of tiles that are gone are
    // dropped here.
    tiles.erase(std::remove(tiles.begin(), tiles.end(), nullptr), tiles.end());
    view->installEventFilter(this);
    tiles.emplace_back(view);
    tiles.emplace_back(caption);
}

bool FullScreen::eventFilter(QObject *watched, QEvent *event)
{
    const bool onVideo = watched == video || std::find(tiles.begin(), tiles.end(), watched) != tiles.end();
    if (onVideo && event->type() == QEvent::MouseButtonDblClick) {
        toggle();
        return true;
    }
    return false;
}

void FullScreen::toggle()
{
    if (window->isFullScreen()) {
        leave();
        return;
    }
    for (QWidget *child : window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const bool tile = std::find(tiles.begin(), tiles.end(), child) != tiles.end();
        // Dialogs can be direct children too; isWindow leaves them open.
        if (child != video && !tile && child->isVisible() && !child->isWindow()) {
            hidden.emplace_back(child);
            child->hide();
        }
    }
    window->layout()->getContentsMargins(&marginsBefore[0], &marginsBefore[1], &marginsBefore[2], &marginsBefore[3]);
    window->layout()->setContentsMargins(0, 0, 0, 0);
    // A hidden field keeps the keyboard, and would take the player's keys as typing.
    if (QWidget *focused = window->focusWidget(); focused && !focused->isVisible())
        window->setFocus(Qt::OtherFocusReason);
    window->showFullScreen();
}

void FullScreen::leave()
{
    // Escape calls this outside full screen as well, when marginsBefore may still hold its initial
    // zeros.
    if (!window->isFullScreen())
        return;
    for (const QPointer<QWidget> &child : hidden) {
        if (child)
            child->show();
    }
    hidden.clear();
    window->layout()->setContentsMargins(marginsBefore[0], marginsBefore[1], marginsBefore[2], marginsBefore[3]);
    window->showNormal();
}
