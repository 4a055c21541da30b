#include "engine/stepengine.h"
#include "enginesupport.h"
#include "pipeline/pipelinethread.h"

#include <QtTest>

#include <cstdlib>
#include <vector>

namespace {

constexpr int timeout = 20000;
constexpr gint64 frameTime = GST_SECOND / 30;

// The file's timescale rounds the frames' times to within a millisecond of the frame rate's.
bool neighbours(gint64 earlier, gint64 later)
{
    return std::llabs(later - earlier - frameTime) < GST_MSECOND;
}

// A session of the steps' own: a local recording decoded into a fake sink, on a thread of its own.
class LocalSession : public QObject, public StepEngine::Session
{
public:
    explicit LocalSession(const QString &recording)
        : pipeline(gst_parse_launch(
            QStringLiteral(
                "filesrc location=%1 ! qtdemux ! avdec_h264 ! videoconvert name=convert ! fakesink name=sink sync=true")
                .arg(recording)
                .toUtf8()
                .constData(),
            nullptr))
        , sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"))
        , thread(pipeline.get(), {})
        , calls(std::make_shared<CallGate>(this))
        , steps(*this, transport, this)
    {
        transport.follow(sink.get());
        const GstElementPtr converter(gst_bin_get_by_name(GST_BIN(pipeline.get()), "convert"));
        const GstPadPtr decoded(gst_element_get_static_pad(converter.get(), "sink"));
        steps.follow(sink.get(), decoded.get(), &thread, calls);
    }
    ~LocalSession() override
    {
        calls->cutOff();
        steps.forget();
        thread.finish();
    }

    bool holdForStep(bool pausing) override
    {
        if (pausing && playing) {
            transport.hold();
            playing = false;
        }
        return true;
    }
    bool framesMove() const override { return playing; }
    std::optional<gint64> streamPosition() const override
    {
        gint64 position = 0;
        if (gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, &position))
            return position;
        return std::nullopt;
    }
    std::optional<gint64> wantedPosition() const override
    {
        if (const std::optional<gint64> target = transport.pendingTarget())
            return target;
        return streamPosition();
    }
    void showStep(gint64 position) override { shown.push_back(position); }
    void pauseStream() override { paused = true; }
    bool rateControl() const override { return true; }
    std::optional<QByteArray> fetchLocation() const override { return std::nullopt; }
    std::optional<gint64> recordingStart() const override { return std::nullopt; }

    void play()
    {
        playing = true;
        transport.resume();
        thread.post("play", [](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
    }

    GstElementPtr pipeline;
    GstElementPtr sink;
    PipelineThread thread;
    std::shared_ptr<CallGate> calls;
    Transport transport;
    StepEngine steps;
    bool playing = false;
    bool paused = false;
    std::vector<gint64> shown;
};

} // namespace

// The frame-step engine on its own, against a local recording: each press shows the very next or
// previous frame, back through the frames before a key frame too.
class tst_StepEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stepsBothWays();

private:
    QTemporaryDir folder;
    QString recording;
};

void tst_StepEngine::initTestCase()
{
    gst_init(nullptr, nullptr);
    QVERIFY(folder.isValid());
    recording = folder.filePath(QStringLiteral("steps.mp4"));
    // Three seconds, a key frame each half second. Without B-frames: with them, the file's
    // positions lie two frames before its frames' timestamps, where a replay stream's are the same.
    const GstElementPtr encoding(gst_parse_launch(
        QStringLiteral("videotestsrc num-buffers=90 pattern=ball ! video/x-raw,width=160,height=120,framerate=30/1"
                       " ! x264enc speed-preset=ultrafast key-int-max=15 bframes=0"
                       " ! mp4mux ! filesink location=%1")
            .arg(recording)
            .toUtf8()
            .constData(),
        nullptr));
    QVERIFY(encoding);
    gst_element_set_state(encoding.get(), GST_STATE_PLAYING);
    const GstBusPtr bus(gst_element_get_bus(encoding.get()));
    const GstMessagePtr end(
        gst_bus_timed_pop_filtered(bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    QVERIFY(end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS);
    gst_element_set_state(encoding.get(), GST_STATE_NULL);
}

void tst_StepEngine::stepsBothWays()
{
    LocalSession session(recording);
    const BufferCounter frames(session.sink.get());
    session.play();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 20, timeout);

    // Forward from playing: each press lets the next frame through.
    for (int press = 0; press < 5; ++press) {
        session.steps.forward();
        QTRY_COMPARE_WITH_TIMEOUT(int(session.shown.size()), press + 1, timeout);
    }
    for (size_t at = 1; at < session.shown.size(); ++at)
        QVERIFY(neighbours(session.shown[at - 1], session.shown[at]));

    // Back across the key frame before: fetched from it, then redrawn from what was kept.
    for (int press = 1; press <= 20; ++press) {
        session.steps.back();
        QTRY_COMPARE_WITH_TIMEOUT(int(session.shown.size()), 5 + press, timeout);
        QVERIFY2(neighbours(session.shown.back(), session.shown[session.shown.size() - 2]),
                 qPrintable(QString::number(session.shown.back())));
    }
    // And forward again, through the frames kept, to the very ones shown on the way back.
    for (int press = 1; press <= 3; ++press) {
        session.steps.forward();
        QTRY_COMPARE_WITH_TIMEOUT(int(session.shown.size()), 25 + press, timeout);
        QCOMPARE(session.shown.back(), session.shown[25 - press - 1]);
    }
    // Once the presses stop, the stream may pause.
    QTRY_VERIFY_WITH_TIMEOUT(session.paused, timeout);
}

QTEST_GUILESS_MAIN(tst_StepEngine)
#include "tst_stepengine.moc"
