#include "pipeline/streamclock.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

#include <algorithm>
#include <optional>
#include <random>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr gint64 archiveLength = 300 * second;
constexpr gint64 archiveEnd = archiveStart + archiveLength;
constexpr quint64 defaultSeed = 20261215;
constexpr int defaultSequences = 6;
constexpr int actionsPerSequence = 10;
constexpr int checkpointEvery = 4;
constexpr const char *seedVariable = "USERMODEL_SEED";
constexpr const char *sequencesVariable = "USERMODEL_SEQUENCES";
// A seek takes up to this long before frames from its target play, in the sanitizer build too.
constexpr gint64 seekLatency = 4 * second;
// The label may lag the stream by one update and a key frame interval, and frames at the old speed
// may still come before a seek's flush.
constexpr gint64 labelSlack = 3 * second;

enum class Kind { PlayPause, Stop, Forward, Back, TypedInside, TypedBefore, Speed, Reverse, FrameMode, Step, StepBack };

struct Action
{
    Kind kind;
    int gapMs; // before the action
    double speed = 1;
    gint64 typed = 0;
    QString mode = {};

    QString describe() const
    {
        switch (kind) {
        case Kind::PlayPause:
            return QStringLiteral("play/pause");
        case Kind::Stop:
            return QStringLiteral("stop");
        case Kind::Forward:
            return QStringLiteral("+ 10s");
        case Kind::Back:
            return QStringLiteral("- 10s");
        case Kind::TypedInside:
        case Kind::TypedBefore:
            return QStringLiteral("typed %1 s").arg(double(typed - archiveStart) / 1e9);
        case Kind::Speed:
            return QStringLiteral("speed %1").arg(speed);
        case Kind::Reverse:
            return QStringLiteral("reverse");
        case Kind::FrameMode:
            return QStringLiteral("mode %1").arg(mode);
        case Kind::Step:
            return QStringLiteral(">|");
        case Kind::StepBack:
            return QStringLiteral("|<");
        }
        return {};
    }
};

Action drawAction(std::mt19937_64 &random)
{
    static const Kind kinds[] = {Kind::PlayPause, Kind::Stop,        Kind::Forward,     Kind::Forward,    Kind::Back,
                                 Kind::Back,      Kind::Speed,       Kind::Reverse,     Kind::FrameMode,  Kind::Step,
                                 Kind::StepBack,  Kind::TypedInside, Kind::TypedInside, Kind::TypedBefore};
    static const double speeds[] = {0.5, 1, 1, 2, 4, 8};
    static const char *modes[] = {"All", "Intra", "Predicted"};
    Action action{kinds[random() % std::size(kinds)], int(random() % 1501)};
    action.speed = speeds[random() % std::size(speeds)];
    action.mode = QString::fromLatin1(modes[random() % std::size(modes)]);
    if (action.kind == Kind::TypedInside)
        action.typed
            = archiveStart + 40 * second + gint64(random() % 220) * second + gint64(random() % 1000) * GST_MSECOND;
    else if (action.kind == Kind::TypedBefore)
        action.typed = archiveStart - gint64(1 + random() % 3600) * second;
    return action;
}

// Where the stream must be: an interval on the recording's timeline that widens with the time a
// seek takes, and whether frames must be coming.
class Model
{
public:
    enum class State { Stopped, Playing, Paused };

    State state = State::Stopped;
    double speed = 1;
    bool reverse = false;
    QString mode = QStringLiteral("All");

    // The interval now, advanced from the last action by the time since.
    std::pair<gint64, gint64> interval(qint64 nowMs) const
    {
        if (state != State::Playing)
            return {lo, hi};
        const double rate = reverse ? -speed : speed;
        const gint64 elapsed = (nowMs - sinceMs) * GST_MSECOND;
        const gint64 sure = std::max<gint64>(0, elapsed - seekLatency);
        const gint64 a = lo + gint64(rate * double(rate > 0 ? sure : elapsed));
        const gint64 b = hi + gint64(rate * double(rate > 0 ? elapsed : sure));
        return {clamp(std::min(a, b)), clamp(std::max(a, b))};
    }
    bool known() const { return state != State::Stopped && !unknown; }
    // Frames keep coming: playing, and not held at either end of the recording.
    bool moving(qint64 nowMs) const
    {
        const auto [from, to] = interval(nowMs);
        return state == State::Playing && from > archiveStart + 5 * second && to < archiveEnd - 5 * second;
    }

    void apply(const Action &action, qint64 nowMs)
    {
        settle(nowMs);
        switch (action.kind) {
        case Kind::PlayPause:
            if (state == State::Playing) {
                state = State::Paused;
            } else {
                if (state == State::Stopped)
                    restart();
                state = State::Playing;
            }
            break;
        case Kind::Stop:
            state = State::Stopped;
            break;
        case Kind::Forward:
        case Kind::Back:
            if (state != State::Stopped)
                shift(action.kind == Kind::Forward ? 10 * second : -10 * second);
            break;
        case Kind::TypedInside:
        case Kind::TypedBefore:
            if (state != State::Stopped) {
                lo = hi = clamp(action.typed);
                unknown = false;
            }
            break;
        case Kind::Speed:
            speed = action.speed;
            break;
        case Kind::Reverse:
            reverse = !reverse;
            break;
        case Kind::FrameMode:
            mode = action.mode;
            break;
        case Kind::Step:
            if (state != State::Stopped) {
                state = State::Paused;
                hi += second / 2;
            }
            break;
        case Kind::StepBack:
            if (state != State::Stopped) {
                state = State::Paused;
                lo = clamp(lo - second / 2);
            }
            break;
        }
        if (mode != QLatin1String("All")) // frames at key frames only: a GOP either side
            widen(second);
    }

private:
    gint64 lo = archiveStart;
    gint64 hi = archiveStart;
    bool unknown = false;
    qint64 sinceMs = 0;

    static gint64 clamp(gint64 position) { return std::clamp(position, archiveStart, archiveEnd); }

    void settle(qint64 nowMs)
    {
        std::tie(lo, hi) = interval(nowMs);
        sinceMs = nowMs;
    }
    void shift(gint64 by)
    {
        lo = clamp(lo + by);
        hi = clamp(hi + by);
    }
    void widen(gint64 by)
    {
        lo = clamp(lo - by);
        hi = clamp(hi + by);
    }
    // A new stream starts at the recording's start, unless it plays backwards, where it has none.
    void restart()
    {
        lo = hi = archiveStart;
        unknown = reverse;
    }
};

quint64 seedFromEnvironment()
{
    bool ok = false;
    const quint64 seed = qEnvironmentVariable(seedVariable).toULongLong(&ok);
    return ok ? seed : defaultSeed;
}

int sequencesFromEnvironment()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue(sequencesVariable, &ok);
    return ok && count > 0 ? count : defaultSequences;
}

std::optional<gint64> clockStart(const QString &request)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral(" Range=clock=(\\d{8}T\\d{6})(\\.\\d+)?Z-")).match(request);
    if (!match.hasMatch())
        return std::nullopt;
    QDateTime start = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMddTHHmmss"));
    start.setTimeSpec(Qt::UTC);
    const std::optional<gint64> whole = streamClockFromDateTime(start);
    const double fraction = match.captured(2).isEmpty() ? 0 : match.captured(2).toDouble();
    return whole ? std::optional<gint64>(*whole + gint64(fraction * 1e9)) : std::nullopt;
}

QString seconds(gint64 position)
{
    return QString::number(double(position - archiveStart) / 1e9, 'f', 2);
}

} // namespace

// Random sequences of what users do, in quick succession, against a small model of where the
// stream must then be. A failure names the seed; USERMODEL_SEED replays it.
class tst_UserModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomSequencesAgreeWithTheModel();

private:
    bool act(Session &session, const Action &action);
    QString checkpoint(Session &session, const Model &model, int playsBefore, const QList<gint64> &typed);
    QElapsedTimer clock;
};

void tst_UserModel::initTestCase()
{
    clock.start();
}

bool tst_UserModel::act(Session &session, const Action &action)
{
    PlayerControls &controls = session.controls;
    switch (action.kind) {
    case Kind::PlayPause:
        session.click(controls.playPauseButton);
        break;
    case Kind::Stop:
        session.click(controls.stopButton);
        break;
    case Kind::Forward:
        session.click(controls.forwardButton);
        break;
    case Kind::Back:
        session.click(controls.backButton);
        break;
    case Kind::TypedInside:
    case Kind::TypedBefore:
        session.typeDateTime(action.typed);
        break;
    case Kind::Speed:
        session.typeInto(controls.speedBox, QString::number(action.speed));
        break;
    case Kind::Reverse:
        session.toggle(controls.reverseOption);
        break;
    case Kind::FrameMode:
        session.chooseFrameMode(action.mode);
        break;
    case Kind::Step:
        session.click(controls.nextFrameButton);
        break;
    case Kind::StepBack:
        session.click(controls.previousFrameButton);
        break;
    }
    // Keys go to the window again, not to the field typed into last.
    controls.playPauseButton->setFocus();
    return true;
}

// Empty when the window agrees with the model, else what differs.
QString tst_UserModel::checkpoint(Session &session, const Model &model, int playsBefore, const QList<gint64> &typed)
{
    if (model.state == Model::State::Stopped)
        return session.player.currentPipeline() ? QStringLiteral("stopped, but a pipeline is left") : QString();

    // Every range asked for lies in the recording, or was typed: no jump lands at the stream
    // clock's zero.
    const QStringList plays = session.requests("PLAY");
    for (int i = playsBefore; i < plays.size(); ++i) {
        const std::optional<gint64> start = clockStart(plays[i]);
        const bool wasTyped = start
            && std::any_of(typed.begin(), typed.end(), [&](gint64 target) { return qAbs(*start - target) <= second; });
        if (start && !wasTyped && (*start < archiveStart - second || *start > archiveEnd + second))
            return QStringLiteral("a PLAY outside the recording: ") + plays[i];
    }
    if (model.state != Model::State::Playing || !model.known())
        return {};

    // The label reaches the model's interval once the seeks have settled.
    QString missed;
    const bool agreed = QTest::qWaitFor(
        [&] {
            const auto [from, to] = model.interval(clock.elapsed());
            const gint64 shown = session.position();
            missed = QStringLiteral("label at %1 s, model %2 to %3 s")
                         .arg(seconds(shown), seconds(from - labelSlack), seconds(to + labelSlack));
            return shown >= from - labelSlack && shown <= to + labelSlack;
        },
        userTimeout);
    if (!agreed)
        return missed;
    if (model.moving(clock.elapsed())) {
        const auto meter = session.meter();
        const int before = meter->framesSeen();
        if (!QTest::qWaitFor([&] { return meter->framesSeen() >= before + 3; }, userTimeout)) {
            GstState state = GST_STATE_VOID_PENDING;
            GstState pending = GST_STATE_VOID_PENDING;
            gst_element_get_state(session.player.currentPipeline(), &state, &pending, 0);
            return QStringLiteral("playing, but no picture comes; the pipeline is %1, going to %2")
                .arg(QString::fromUtf8(gst_element_state_get_name(state)),
                     QString::fromUtf8(gst_element_state_get_name(pending)));
        }
    }
    return {};
}

void tst_UserModel::randomSequencesAgreeWithTheModel()
{
    const quint64 firstSeed = seedFromEnvironment();
    const int sequences = qEnvironmentVariableIsSet(seedVariable) ? 1 : sequencesFromEnvironment();

    Session session({QStringLiteral("--duration"), QStringLiteral("300")});
    QVERIFY(session.open());
    for (int index = 0; index < sequences; ++index) {
        const quint64 seed = firstSeed + quint64(index);
        std::mt19937_64 random(seed);
        QStringList done;
        QList<gint64> typed;
        const auto report = [&](const QString &what) {
            const QStringList requests = session.served.server.requests();
            return QStringLiteral("seed %1 (replay with %2=%1)\n  %3\n%4\nlast requests:\n  %5")
                .arg(seed)
                .arg(QLatin1String(seedVariable), done.join(QStringLiteral("\n  ")), what,
                     requests.mid(requests.size() - 6).join(QStringLiteral("\n  ")));
        };

        // Each sequence starts from the same place: playing forwards at 1x, in the middle.
        Model model;
        LogCapture log;
        session.click(session.controls.stopButton);
        session.typeInto(session.controls.speedBox, QStringLiteral("1"));
        if (session.controls.reverseOption->isChecked())
            session.toggle(session.controls.reverseOption);
        session.chooseFrameMode(QStringLiteral("All"));
        QVERIFY(session.play());
        const Action start{Kind::TypedInside, 0, 1, archiveStart + 150 * second, {}};
        model.apply({Kind::PlayPause, 0}, clock.elapsed());
        act(session, start);
        model.apply(start, clock.elapsed());
        int playsBefore = session.requests("PLAY").size();

        for (int step = 0; step < actionsPerSequence; ++step) {
            const Action action = drawAction(random);
            QTest::qWait(action.gapMs);
            done << QStringLiteral("after %1 ms: %2").arg(action.gapMs).arg(action.describe());
            act(session, action);
            model.apply(action, clock.elapsed());
            if (action.kind == Kind::TypedBefore)
                typed << action.typed;
            if ((step + 1) % checkpointEvery == 0 || step + 1 == actionsPerSequence) {
                const QString differs = checkpoint(session, model, playsBefore, typed);
                QVERIFY2(differs.isEmpty(), qPrintable(report(differs)));
                playsBefore = session.requests("PLAY").size();
            }
        }
        QVERIFY2(log.errorLines().filter(QStringLiteral("Unable to retrieve")).isEmpty() || !model.known(),
                 qPrintable(report(log.errorLines().join(QLatin1Char('\n')))));
        qInfo("%s", qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(done.join(QStringLiteral("; ")))));
    }
}

QTEST_MAIN(tst_UserModel)
#include "tst_usermodel.moc"
