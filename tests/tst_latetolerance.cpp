#include "pipeline/gsthandles.h"
#include "pipeline/latetolerance.h"

#include <QtTest>

#include <atomic>

// A live stream whose frames are held up once, as a busy machine holds up a thread.
class tst_LateTolerance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stall_data();
    void stall();
};

void tst_LateTolerance::initTestCase()
{
    gst_init(nullptr, nullptr);
}

namespace {

struct Counts
{
    std::atomic<int> frames{0};
    std::atomic<int> lateReports{0};   // what the sink said
    std::atomic<int> reportsPassed{0}; // what reached the element before it
};

GstPadProbeReturn countLateReport(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
        GstClockTimeDiff lateness = 0;
        gst_event_parse_qos(event, nullptr, nullptr, &lateness, nullptr);
        if (lateness > 0)
            ++*static_cast<std::atomic<int> *>(data);
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void tst_LateTolerance::stall_data()
{
    QTest::addColumn<QString>("sinkFactory");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<bool>("framesDropped");

    QTest::newRow("a brief stall is drawn late") << "fakesink" << 50 << false;
    QTest::newRow("a long stall drops frames, and upstream hears of it") << "fakesink" << 300 << true;
    // The GL sink is a bin with stages of its own before its sink, which can drop frames too.
    QTest::newRow("the GL sink draws a brief stall late") << "glimagesink" << 50 << false;
    QTest::newRow("the GL sink drops frames after a long stall") << "glimagesink" << 300 << true;
}

void tst_LateTolerance::stall()
{
    QFETCH(QString, sinkFactory);
    QFETCH(int, stallMs);
    QFETCH(bool, framesDropped);

    const QString description = QStringLiteral("videotestsrc is-live=true num-buffers=30"
                                               " ! video/x-raw,width=64,height=48,framerate=30/1"
                                               " ! identity name=before ! %1 name=sink sync=true qos=true")
                                    .arg(sinkFactory);
    const GstElementPtr pipeline(gst_parse_launch(description.toUtf8().constData(), nullptr));
    QVERIFY(pipeline);
    const GstElementPtr before(gst_bin_get_by_name(GST_BIN(pipeline.get()), "before"));
    const GstElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    const GstPadPtr padBeforeSink(gst_element_get_static_pad(before.get(), "src"));
    const GstPadPtr upstream(gst_element_get_static_pad(before.get(), "sink"));

    Counts counts;
    gst_pad_add_probe(padBeforeSink.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, countLateReport, &counts.lateReports,
                      nullptr);
    tolerateBriefLateness(sink.get(), padBeforeSink.get());
    gst_pad_add_probe(upstream.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, countLateReport, &counts.reportsPassed,
                      nullptr);
    // The machine's stall, on the streaming thread.
    gst_pad_add_probe(
        padBeforeSink.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
            auto *stall = static_cast<std::pair<Counts *, int> *>(data);
            if (++stall->first->frames == 10)
                g_usleep(gulong(stall->second) * 1000);
            return GST_PAD_PROBE_OK;
        },
        new std::pair<Counts *, int>(&counts, stallMs),
        [](gpointer data) { delete static_cast<std::pair<Counts *, int> *>(data); });

    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    // Whatever drops a frame for lateness, the sink or a stage before it, says so on the bus.
    QStringList droppedBy;
    for (;;) {
        const GstMessagePtr message(gst_bus_timed_pop_filtered(
            bus.get(), 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_QOS)));
        QVERIFY(message && GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ERROR);
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS)
            break;
        droppedBy.append(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message.get()))));
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    QVERIFY2(counts.lateReports > 0, "the stall made no frame late");
    QVERIFY2(droppedBy.isEmpty() != framesDropped, qPrintable(droppedBy.join(QStringLiteral(", "))));
    // Drawn in software, the GL sink adds lateness of its own on a busy machine, which may pass on
    // as it should; what its rows check is that nothing inside it drops a frame that came briefly late.
    if (sinkFactory == QLatin1String("fakesink"))
        QCOMPARE(counts.reportsPassed > 0, framesDropped);
}

QTEST_MAIN(tst_LateTolerance)
#include "tst_latetolerance.moc"
