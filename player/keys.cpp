#include "player/videoplayer.h"

#include "export/clippanel.h"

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
        // As a click would: nothing while the button is disabled.
        connect(shortcut, &QShortcut::activated, button, [button = button] {
            if (button->isEnabled())
                button->click();
        });
    }
}
