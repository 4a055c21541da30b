#include "player/tilecaption.h"

#include "pipeline/urlmask.h"
#include "player/streamstatus.h"

#include <cstdlib>

TileCaption::TileCaption(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setToolTip(QStringLiteral("What happens to this camera's stream"));
}

void TileCaption::follow(int camera, PlaybackSession *session)
{
    number = camera;
    if (session == followed) {
        say(said);
        return;
    }
    if (followed)
        disconnect(followed, nullptr, this, nullptr);
    followed = session;
    reopened = false;
    hole.reset();
    inHole = false;
    outside = false;
    connect(session, &PlaybackSession::stateChanged, this, [this](PlaybackSession::State state) {
        // A stream opened again connects at once: the reason stays until it plays.
        if (state == PlaybackSession::State::Connecting && reopened)
            return;
        reopened = false;
        const QString status = streamstatus::ofState(state, serverOf(followed->url()));
        if (!status.isEmpty())
            say(status);
    });
    connect(session, &PlaybackSession::streamOpened, this, [this] {
        hole.reset();
        inHole = false;
    });
    connect(session, &PlaybackSession::holeCrossed, this, [this](gint64 from, gint64 to) { hole = Extent{from, to}; });
    streamstatus::follow(*session, this, [this](const QString &status) { say(status); });
    // After the line above: a stream opened again says why until it plays.
    connect(session, &PlaybackSession::requestUnanswered, this,
            [this](const QString &, bool opened) { reopened = opened; });
    say(streamstatus::ofState(PlaybackSession::State::Stopped, {}));
}

void TileCaption::showInstant(gint64 instant)
{
    // A server that paces its frames sends the one after a hole only once it is due: until then,
    // the frame on screen standing far from the instant tells of the hole.
    const gint64 farFrom
        = followed->frameModeFlags() & GST_SEEK_FLAG_TRICKMODE_KEY_UNITS ? 2 * GST_SECOND : GST_SECOND / 4;
    const std::optional<gint64> shown = followed->frameOnScreen();
    const bool standing = followed->isPlaying() && shown && std::llabs(instant - *shown) > farFrom;
    const bool nowInHole = standing || (hole && instant > hole->first && instant < hole->second);
    const std::optional<Extent> &recording = followed->recordingExtent();
    const bool nowOutside
        = followed->isOpen() && recording && (instant < recording->first || instant > recording->second);
    if (nowInHole == inHole && nowOutside == outside)
        return;
    inHole = nowInHole;
    outside = nowOutside;
    say(said);
}

void TileCaption::say(const QString &what)
{
    said = what;
    // What else there is to say of the stream comes first.
    const bool playing = what == streamstatus::ofState(PlaybackSession::State::Playing, {});
    setText(QStringLiteral("Camera %1: %2")
                .arg(number)
                .arg((inHole && playing) || (outside && followed && followed->isOpen())
                         ? QStringLiteral("No recording.")
                         : what));
}
