#include "player/fullscreen.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

FullScreen::FullScreen(QWidget *mainWindow, QWidget *videoArea)
    : QObject(mainWindow)
    , window(mainWindow)
    , video(videoArea)
{
    video->installEventFilter(this);
}

bool FullScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == video && event->type() == QEvent::MouseButtonDblClick) {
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
        if (child != video && child->isVisible() && !child->isWindow()) {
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
