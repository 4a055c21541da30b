#include "cadence.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

namespace {

constexpr gint64 second = GST_SECOND;

// Packets that never reached the player, from the gaps in their sequence numbers at the source's
// RTP manager. gst-rtsp-server throws away the packets its sending thread holds for a TCP client
// when PAUSE takes the client's transport away, so one frame can be missing after play.
class PacketsLostOnTheWay
{
public:
    explicit PacketsLostOnTheWay(GstElement *source)
    {
        const GstElementPtr manager(gst_bin_get_by_name(GST_BIN(source), "manager"));
        pad.reset(gst_element_get_static_pad(manager.get(), "recv_rtp_sink_0"));
        probeId = addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [state = state](GstPadProbeInfo *info) {
            GstMapInfo map;
            if (!gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ))
                return GST_PAD_PROBE_OK;
            if (map.size >= 4) {
                const guint16 sequence = guint16(map.data[2] << 8 | map.data[3]);
                const guint16 skipped = guint16(sequence - state->last - 1);
                // Anything larger is a step back, not a gap.
                if (state->seen && skipped < 1000)
                    state->lost += skipped;
                state->last = sequence;
                state->seen = true;
            }
            gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
            return GST_PAD_PROBE_OK;
        });
    }
    ~PacketsLostOnTheWay() { gst_pad_remove_probe(pad.get(), probeId); }
    int count() const { return state->lost; }

private:
    struct State
    {
        std::atomic<int> lost{0};
        guint16 last = 0; // only the streaming thread reads and writes these two
        bool seen = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    GstPadPtr pad;
    gulong probeId = 0;
};

} // namespace

// What the sink draws once each action of the window has taken effect: every frame the frame
// mode promises, none dropped as late. Against the server's generated recording (B-frames,
// 320x240) and an MP4 as cameras record them.
class tst_Cadence : public QObject
{
    Q_OBJECT

    QTemporaryDir archiveFolder;
    QString plainArchive;

private slots:
    void initTestCase();
    void cadenceAfterAction_data();
    void cadenceAfterAction();
};

void tst_Cadence::initTestCase()
{
    QVERIFY(archiveFolder.isValid());
    plainArchive = archiveFolder.filePath(QStringLiteral("720p-no-bframes.mp4"));
    QVERIFY(encodePlainArchive(plainArchive, 30));
}

enum class Action {
    Play,
    Forward10,
    Back10,
    TypedOnKeyFrame,
    TypedOffKeyFrame,
    SpeedUp,
    SpeedDown,
    ReverseOn,
    ReverseOff,
    Intra,
    Predicted,
    AllAfterIntra,
    PlayAfterPause,
};
Q_DECLARE_METATYPE(Action)

void tst_Cadence::cadenceAfterAction_data()
{
    QTest::addColumn<bool>("plain");
    QTest::addColumn<Action>("action");
    QTest::addColumn<Cadence>("expected");

    struct Row
    {
        const char *name;
        Action action;
        Cadence generated; // the server's recording, with B-frames
        Cadence plain;     // the 720p recording without B-frames
    };
    const Row rows[] = {
        {"play", Action::Play, everyFrame, everyFrame},
        {"+ 10s", Action::Forward10, everyFrame, everyFrame},
        {"- 10s", Action::Back10, everyFrame, everyFrame},
        {"typed, on a key frame", Action::TypedOnKeyFrame, everyFrame, everyFrame},
        {"typed, inside a GOP", Action::TypedOffKeyFrame, everyFrame, everyFrame},
        {"speed 1 to 2", Action::SpeedUp, everyFrameAtTwice, everyFrameAtTwice},
        {"speed 2 to 1", Action::SpeedDown, everyFrame, everyFrame},
        {"reverse on", Action::ReverseOn, everyFrame, everyFrame},
        {"reverse off", Action::ReverseOff, everyFrame, everyFrame},
        {"Intra", Action::Intra, keyFramesOnly, keyFramesOnly},
        {"Predicted", Action::Predicted, predictedFramesOnly, everyFrame},
        {"All after Intra", Action::AllAfterIntra, everyFrame, everyFrame},
        {"play after pause", Action::PlayAfterPause, everyFrame, everyFrame},
    };
    for (const Row &row : rows) {
        QTest::addRow("%s, generated", row.name) << false << row.action << row.generated;
        // Under the sanitizers no cadence is checked, and the player takes the same path for both.
        if (frameTimingChecked())
            QTest::addRow("%s, 720p MP4", row.name) << true << row.action << row.plain;
    }
}

void tst_Cadence::cadenceAfterAction()
{
    QFETCH(bool, plain);
    QFETCH(Action, action);
    QFETCH(Cadence, expected);

    Session session(plain ? QStringList{QStringLiteral("--archive"), plainArchive}
                          : QStringList{QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(session.open());
    QVERIFY(session.play());
    FrameMeter meter(session.player.currentPipeline(), session.element("glimagesink").get());
    const auto seekTo = [&](gint64 fromStart) {
        session.typeDateTime(archiveStart + fromStart);
        // Leaving the field ends the editing again, and seeks again; let that happen now.
        session.controls.playPauseButton->setFocus();
    };
    std::unique_ptr<PacketsLostOnTheWay> lost;
    const auto waitPast = [&](gint64 fromStart) {
        QVERIFY(session.waitForPosition([&](gint64 now) { return now >= archiveStart + fromStart; }));
    };

    // What comes before the action.
    switch (action) {
    case Action::Back10:
        seekTo(20 * second);
        waitPast(20 * second + second / 2);
        break;
    case Action::SpeedUp:
    case Action::Forward10:
        waitPast(2 * second + second / 2);
        break;
    case Action::SpeedDown:
        session.typeInto(session.controls.speedBox, QStringLiteral("2"));
        waitPast(3 * second + second / 2);
        break;
    case Action::ReverseOn:
        seekTo(20 * second);
        waitPast(20 * second + second / 2);
        break;
    case Action::ReverseOff: {
        seekTo(20 * second);
        waitPast(20 * second);
        session.toggle(session.controls.reverseOption);
        QVERIFY(session.waitForPosition([](gint64 now) { return now < archiveStart + 19 * second; }));
        break;
    }
    case Action::AllAfterIntra:
        session.chooseFrameMode(QStringLiteral("Intra"));
        QTRY_VERIFY_WITH_TIMEOUT(session.requests("PLAY").last().contains(QLatin1String("Frames=intra")), userTimeout);
        break;
    case Action::PlayAfterPause:
        waitPast(second);
        lost = std::make_unique<PacketsLostOnTheWay>(session.element("rtspsrc").get());
        QVERIFY(session.pause());
        break;
    default:
        break;
    }
    if (QTest::currentTestFailed())
        return;

    const int framesBefore = meter.framesSeen();
    switch (action) {
    case Action::Play:
        break;
    case Action::Forward10:
        session.click(session.controls.forwardButton);
        break;
    case Action::Back10:
        session.click(session.controls.backButton);
        break;
    case Action::TypedOnKeyFrame:
        seekTo(15 * second);
        break;
    case Action::TypedOffKeyFrame:
        seekTo(15 * second + 517 * GST_MSECOND);
        break;
    case Action::SpeedUp:
        session.typeInto(session.controls.speedBox, QStringLiteral("2"));
        break;
    case Action::SpeedDown:
        session.typeInto(session.controls.speedBox, QStringLiteral("1"));
        break;
    case Action::ReverseOn:
    case Action::ReverseOff:
        session.toggle(session.controls.reverseOption);
        break;
    case Action::Intra:
        session.chooseFrameMode(QStringLiteral("Intra"));
        break;
    case Action::Predicted:
        session.chooseFrameMode(QStringLiteral("Predicted"));
        break;
    case Action::AllAfterIntra:
        session.chooseFrameMode(QStringLiteral("All"));
        break;
    case Action::PlayAfterPause:
        session.click(session.controls.playPauseButton);
        break;
    }
    // A packet lost before the player can take its frame with it, and the player cannot show it.
    Cadence shown = expected;
    if (lost && lost->count() > 0) {
        qInfo("%d packets lost on their way from the server", lost->count());
        shown.widestGap *= 1 + lost->count();
    }
    VERIFY_CADENCE(meter, action == Action::Play ? -1 : framesBefore, shown);
}

QTEST_MAIN(tst_Cadence)
#include "tst_cadence.moc"
