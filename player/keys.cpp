#include "player/videoplayer.h"

#include "export/clippanel.h"
#include "timeline/recordingtimeline.h"

#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>

// The keys of desktop players. Text fields take these keys first (they override shortcuts for
// what they type and move through), so the keys never fire while the user types.
void VideoPlayer::addKeys()
{
    const std::pair<QKeySequence, QPushButton *> keys[] = {
        {Qt::Key_Space, playPauseButton},       {Qt::Key_Left, backButton},
        {Qt::Key_Right, forwardButton},         {Qt::Key_Comma, previousFrameButton},
        {Qt::Key_Period, nextFrameButton},      {Qt::Key_S, snapshotButton},
        {Qt::Key_I, clipPanel->markInButton()}, {Qt::Key_O, clipPanel->markOutButton()},
    };
    for (const auto &[key, button] : keys) {
        auto *shortcut = new QShortcut(key, this);
        // As a click would: nothing while the button is disabled, and the same hidden in full screen.
        connect(shortcut, &QShortcut::activated, button, [button = button] {
            if (button->isEnabled())
                button->click();
        });
    }
    connect(new QShortcut(Qt::Key_F11, this), &QShortcut::activated, fullScreen, &FullScreen::toggle);
    connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, fullScreen, &FullScreen::leave);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this, &QWidget::close);
}

void VideoPlayer::addToolTips()
{
    playPauseButton->setToolTip(QStringLiteral("Play or pause (Space)"));
    stopButton->setToolTip(QStringLiteral("Stop, and close the stream"));
    backButton->setToolTip(QStringLiteral("Back 10 seconds (Left)"));
    forwardButton->setToolTip(QStringLiteral("Forward 10 seconds (Right)"));
    previousFrameButton->setToolTip(QStringLiteral("The frame before (,)"));
    nextFrameButton->setToolTip(QStringLiteral("The next frame (.)"));
    snapshotButton->setToolTip(QStringLiteral("Save the frame on screen as a PNG in the current folder (S)"));
    positionEdit->setToolTip(QStringLiteral("The position in local time: type or paste a date and time, in this "
                                            "form or in ISO 8601, and press Return to go there"));
    timeline->setToolTip(QStringLiteral("Click or drag to go there; the mouse wheel zooms"));
    videoWidget->setToolTip(QStringLiteral("Double-click or F11: full screen; Escape leaves it. Ctrl+Q closes"));
    positionLabel->setToolTip(QStringLiteral("The position, in nanoseconds since 1900-01-01 UTC"));
    statusLine->setToolTip(QStringLiteral("What happens to the stream"));
}
