#pragma once

#include <QObject>
#include <QPointer>

#include <vector>

class QWidget;

// Full screen of the video, with the window's other widgets hidden: a double-click on the video
// toggles it, as the window's keys do (see VideoPlayer::addKeys).
class FullScreen : public QObject
{
public:
    FullScreen(QWidget *window, QWidget *video);
    // The tile of another camera, and its caption, stay in full screen with the first one's video.
    void addTile(QWidget *view, QWidget *caption);

    void toggle();
    void leave();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window;
    QWidget *video;
    std::vector<QPointer<QWidget>> tiles;
    std::vector<QPointer<QWidget>> hidden;
    int marginsBefore[4] = {0, 0, 0, 0};
};
