#include "engine/transport.h"
#include "pipeline/gsthandles.h"

#include <QtTest>

#include <optional>

namespace {

constexpr gint64 second = GST_SECOND;
constexpr int all = GST_SEEK_FLAG_TRICKMODE;
constexpr int flushAccurate = GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE;

// A transport whose stream plays, on a sink of its own.
struct PlayingTransport
{
    PlayingTransport()
        : sink(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesink", nullptr))))
    {
        transport.follow(sink.get());
        transport.resume();
    }
    // As the session sends a composed seek.
    void send(const Transport::Composed &seek)
    {
        if (!seek.repeated && Transport::validRate(seek.request.rate))
            transport.sent(transport.seekTo(seek.landing), seek);
    }
    GstElementPtr sink;
    Transport transport;
};

struct Step
{
    Transport::Intent intent;
    gint64 time;
    std::optional<gint64> from;
};

} // namespace

Q_DECLARE_METATYPE(Transport::Intent)
Q_DECLARE_METATYPE(std::optional<gint64>)
Q_DECLARE_METATYPE(std::vector<Step>)

// The one composer of seeks, on its own: what each action sends, from where the stream is.
class tst_Transport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void composes_data();
    void composes();
    void jumpsWaitForAPosition();
    void repeatedChangeOfRateIsNotSent();
};

void tst_Transport::initTestCase()
{
    gst_init(nullptr, nullptr);
}

void tst_Transport::composes_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<int>("frameMode");
    QTest::addColumn<std::vector<Step>>("before"); // seeks sent first
    QTest::addColumn<Transport::Intent>("intent");
    QTest::addColumn<gint64>("time");
    QTest::addColumn<std::optional<gint64>>("from");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("startType");
    QTest::addColumn<gint64>("start");
    QTest::addColumn<int>("stopType");
    QTest::addColumn<gint64>("stop");

    using I = Transport::Intent;
    const std::optional<gint64> none;
    QTest::newRow("speed 2, no position yet")
        << 2.0 << false << all << std::vector<Step>() << I::Rate << gint64(0) << none << 2.0 << (all | flushAccurate)
        << int(GST_SEEK_TYPE_NONE) << gint64(0) << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("speed 2, pinned to the position")
        << 2.0 << false << all << std::vector<Step>() << I::Rate << gint64(0) << std::optional<gint64>(5 * second)
        << 2.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET) << 5 * second << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("+ 10s at 5 s") << 1.0 << false << all << std::vector<Step>() << I::Jump << 10 * second
                                  << std::optional<gint64>(5 * second) << 1.0 << (all | flushAccurate)
                                  << int(GST_SEEK_TYPE_SET) << 15 * second << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("- 10s at 4 s clamps to 0")
        << 1.0 << false << all << std::vector<Step>() << I::Jump << -10 * second << std::optional<gint64>(4 * second)
        << 1.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET) << gint64(0) << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("reverse, - 10s at 20 s")
        << 1.0 << true << all << std::vector<Step>() << I::Jump << -10 * second << std::optional<gint64>(20 * second)
        << -1.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET) << gint64(0) << int(GST_SEEK_TYPE_SET)
        << 10 * second;
    QTest::newRow("forward again opens the end a backwards seek set")
        << 1.0 << false << all << std::vector<Step>{{I::Jump, -10 * second, 20 * second}} << I::Jump << 10 * second
        << std::optional<gint64>(12 * second) << 1.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET) << 22 * second
        << int(GST_SEEK_TYPE_SET) << gint64(-1);
    QTest::newRow("Intra while playing forward")
        << 4.0 << false << int(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS) << std::vector<Step>() << I::FrameMode << gint64(0)
        << std::optional<gint64>(7 * second) << 4.0 << int(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | GST_SEEK_FLAG_FLUSH)
        << int(GST_SEEK_TYPE_SET) << 7 * second << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("later seeks carry Intra")
        << 1.0 << false << int(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS) << std::vector<Step>() << I::Jump << 10 * second
        << std::optional<gint64>(0) << 1.0 << int(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | flushAccurate)
        << int(GST_SEEK_TYPE_SET) << 10 * second << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("a target") << 1.0 << false << all << std::vector<Step>() << I::Target << 3974778020 * second
                              << std::optional<gint64>(0) << 1.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET)
                              << 3974778020 * second << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("a target of 0 keeps the position")
        << 1.0 << false << all << std::vector<Step>() << I::Target << gint64(0) << std::optional<gint64>(0) << 1.0
        << (all | flushAccurate) << int(GST_SEEK_TYPE_NONE) << gint64(0) << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("a jump at the stream clock's end")
        << 1.0 << false << all << std::vector<Step>() << I::Jump << 10 * second
        << std::optional<gint64>(G_MAXINT64 - second) << 1.0 << (all | flushAccurate) << int(GST_SEEK_TYPE_SET)
        << G_MAXINT64 << int(GST_SEEK_TYPE_NONE) << gint64(0);
    QTest::newRow("a step's, after a backwards seek")
        << 1.0 << true << all << std::vector<Step>{{I::Jump, -10 * second, 20 * second}} << I::Step << 9 * second
        << std::optional<gint64>() << 1.0 << flushAccurate << int(GST_SEEK_TYPE_SET) << 9 * second
        << int(GST_SEEK_TYPE_SET) << gint64(-1);
}

void tst_Transport::composes()
{
    QFETCH(double, speed);
    QFETCH(bool, reverse);
    QFETCH(int, frameMode);
    QFETCH(std::vector<Step>, before);
    QFETCH(Transport::Intent, intent);
    QFETCH(gint64, time);
    QFETCH(std::optional<gint64>, from);

    PlayingTransport playing;
    Transport &transport = playing.transport;
    transport.setReverse(true);
    for (const Step &step : before)
        playing.send(transport.compose(step.intent, step.time, step.from));
    transport.setSpeed(speed);
    transport.setReverse(reverse);
    transport.setFrameModeFlags(frameMode);
    const Transport::Composed seek = transport.compose(intent, time, from);

    QTEST(seek.request.rate, "rate");
    QTEST(int(seek.request.flags), "flags");
    QTEST(int(seek.request.startType), "startType");
    QTEST(seek.request.start, "start");
    QTEST(int(seek.request.stopType), "stopType");
    QTEST(seek.request.stop, "stop");
}

// Jumps made before a new stream has a position are made, once it plays, from where it starts;
// a target drops them.
void tst_Transport::jumpsWaitForAPosition()
{
    const GstElementPtr sink(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesink", nullptr))));
    Transport transport;
    transport.follow(sink.get());
    transport.compose(Transport::Intent::Jump, 10 * second, std::nullopt);
    transport.compose(Transport::Intent::Jump, 10 * second, std::nullopt);
    transport.resume();
    const Transport::Composed first = transport.compose(Transport::Intent::Rate, 0, 100 * second);
    QCOMPARE(first.request.start, 120 * second);
    QCOMPARE(first.landing, std::optional<gint64>(120 * second));

    transport.hold();
    transport.compose(Transport::Intent::Jump, 10 * second, std::nullopt);
    transport.compose(Transport::Intent::Target, 50 * second, 0);
    transport.resume();
    QCOMPARE(transport.compose(Transport::Intent::Rate, 0, 50 * second).request.start, 50 * second);
}

// The spin box passes a typed speed on once more at Return: that seek would only flush the picture.
void tst_Transport::repeatedChangeOfRateIsNotSent()
{
    PlayingTransport playing;
    playing.transport.setSpeed(2.0);
    const Transport::Composed first = playing.transport.compose(Transport::Intent::Rate, 0, 5 * second);
    QVERIFY(!first.repeated);
    playing.send(first);
    QVERIFY(playing.transport.compose(Transport::Intent::Rate, 0, 5 * second).repeated);
    playing.transport.setSpeed(4.0);
    QVERIFY(!playing.transport.compose(Transport::Intent::Rate, 0, 5 * second).repeated);
}

QTEST_GUILESS_MAIN(tst_Transport)
#include "tst_transport.moc"
