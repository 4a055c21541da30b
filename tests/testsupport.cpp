#include "testsupport.h"

#include "player/videoplayer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QUrl>

#include <algorithm>

namespace {

// Returns the first child whose text matches in full, or null when none does.
template <typename T> T *childWithText(QWidget &root, const QString &text)
{
    for (T *child : root.findChildren<T *>())
        if (child->text() == text)
            return child;
    return nullptr;
}

} // namespace

ServedPlayer::ServedPlayer(const QStringList &serverArguments)
    : server(serverArguments)
{
    player.show();
    setPlayerUrl(player, server.url());
}

PlayerControls::PlayerControls(VideoPlayer &player)
{
    // Buttons are made in a fixed order; the two without text are told apart by it.
    const QList<QPushButton *> buttons = player.findChildren<QPushButton *>();
    debugButton = buttons.value(0);
    stopButton = buttons.value(1);
    playPauseButton = buttons.value(2);
    backButton = childWithText<QPushButton>(player, QStringLiteral("- 10s"));
    forwardButton = childWithText<QPushButton>(player, QStringLiteral("+ 10s"));
    previousFrameButton = childWithText<QPushButton>(player, QStringLiteral("|<"));
    nextFrameButton = childWithText<QPushButton>(player, QStringLiteral(">|"));
    snapshotButton = childWithText<QPushButton>(player, QStringLiteral("Snapshot"));
    markInButton = childWithText<QPushButton>(player, QStringLiteral("Mark in"));
    markOutButton = childWithText<QPushButton>(player, QStringLiteral("Mark out"));
    exportButton = childWithText<QPushButton>(player, QStringLiteral("Export clip"));
    tcpOption = childWithText<QCheckBox>(player, QStringLiteral("Use TCP protocol"));
    rateControlOption = childWithText<QCheckBox>(player, QStringLiteral("Disable rate control"));
    reverseOption = childWithText<QCheckBox>(player, QStringLiteral("Reverse playback"));
    frameModeBox = player.findChild<QComboBox *>();
    intraIntervalBox = player.findChild<QSpinBox *>();
    urlEdit = player.findChild<QLineEdit *>(QString(), Qt::FindDirectChildrenOnly);
    speedBox = player.findChild<QDoubleSpinBox *>();
    // Made before the form's row labels.
    positionLabel = player.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly).value(0);
    positionEdit = player.findChild<QDateTimeEdit *>();
    videoWidget = nullptr;
    for (QWidget *child : player.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (child->metaObject() == &QWidget::staticMetaObject)
            videoWidget = child;
}

bool waitUntilStarted(VideoPlayer &player, int timeout)
{
    return waitUntilStarted(player.currentPipeline(), timeout);
}

void setPlayerUrl(VideoPlayer &player, const QString &url)
{
    QLineEdit *urlEdit = PlayerControls(player).urlEdit;
    urlEdit->setText(url);
    // setText does not emit textEdited, which is kept for typing by the user, so it is emitted by
    // hand for whatever listens to it.
    emit urlEdit->textEdited(url);
}

QString cameraUrl(const QString &firstUrl, int camera, std::optional<quint16> port)
{
    QUrl url(firstUrl);
    url.setPath(url.path().replace(QStringLiteral("CAM-1-"), QStringLiteral("CAM-%1-").arg(camera)));
    if (port)
        url.setPort(*port);
    return url.toString();
}

std::vector<std::optional<gint64>> framesShown(const VideoPlayer &player, int cameras)
{
    std::vector<std::optional<gint64>> shown;
    for (PlaybackSession *camera : player.cameraSessions())
        if (int(shown.size()) < cameras)
            shown.push_back(camera->frameOnScreen());
    return shown;
}

bool everyTileShows(const VideoPlayer &player, const std::function<bool(gint64)> &drawn, int cameras)
{
    const std::vector<std::optional<gint64>> frames = framesShown(player, cameras);
    return int(frames.size()) == cameras
        && std::all_of(frames.begin(), frames.end(),
                       [&](const std::optional<gint64> &frame) { return frame && drawn(*frame); });
}

bool showsIcon(QPushButton *button, QStyle::StandardPixmap icon)
{
    // Icons cannot be compared directly, so both are drawn at the same size and their pixels
    // compared.
    const QImage expected = button->style()->standardIcon(icon).pixmap(16).toImage();
    return button->icon().pixmap(16).toImage() == expected;
}
