#pragma once

#include "enginesupport.h"
#include "player/videoplayer.h"

#include <QStyle>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

// A shown player window pointed at its own loopback server.
struct ServedPlayer
{
    explicit ServedPlayer(const QStringList &serverArguments = {});

    ServerProcess server;
    VideoPlayer player;
};

// The player's controls, found through its parent tree.
struct PlayerControls
{
    explicit PlayerControls(VideoPlayer &player);

    QPushButton *debugButton;
    QPushButton *stopButton;
    QPushButton *playPauseButton;
    QPushButton *backButton;
    QPushButton *forwardButton;
    QPushButton *previousFrameButton;
    QPushButton *nextFrameButton;
    QPushButton *snapshotButton;
    QPushButton *markInButton;
    QPushButton *markOutButton;
    QPushButton *exportButton;
    QCheckBox *tcpOption;
    QCheckBox *rateControlOption;
    QComboBox *frameModeBox;
    QSpinBox *intraIntervalBox;
    QLineEdit *urlEdit;
    QDoubleSpinBox *speedBox;
    QCheckBox *reverseOption;
    QLabel *positionLabel;
    QDateTimeEdit *positionEdit;
    QWidget *videoWidget;
};

// After play: waits until the stream has started, that is, the player's first seek has gone out
// and a frame from it has reached the sink.
bool waitUntilStarted(VideoPlayer &player, int timeout);

bool showsIcon(QPushButton *button, QStyle::StandardPixmap icon);

// Sets the player's URL the way the URL field does.
void setPlayerUrl(VideoPlayer &player, const QString &url);

// The URL of another camera of the recorder the first camera's URL names, at another port if given.
QString cameraUrl(const QString &firstUrl, int camera, std::optional<quint16> port = std::nullopt);
// The timestamp of the frame each of the first cameras' sinks shows now, the first camera's
// first; none for a sink with no frame.
std::vector<std::optional<gint64>> framesShown(const VideoPlayer &player,
                                               int cameras = std::numeric_limits<int>::max());
// That many cameras have each drawn a frame that passes the test.
bool everyTileShows(const VideoPlayer &player, const std::function<bool(gint64)> &drawn, int cameras);
