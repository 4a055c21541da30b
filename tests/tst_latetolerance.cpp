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
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<bool>("framesDropped");

    QTest::newRow("a brief stall is drawn late") << 50 << false;
    QTest::newRow("a long stall drops frames, and upstream hears of it") << 300 << true;
}

void tst_LateTolerance::stall()
{
    QFETCH(int, stallMs);
    QFETCH(bool, framesDropped);

    const GstElementPtr pipeline(gst_parse_launch("videotestsrc is-live=true num-buffers=30"
                                                  " ! video/x-raw,width=64,height=48,framerate=30/1"
                                                  " ! identity name=before ! fakesink name=sink sync=true qos=true",
                                                  nullptr));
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
    const GstMessagePtr end(
        gst_bus_timed_pop_filtered(bus.get(), 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    QVERIFY(end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS);
    GstStructure *stats = nullptr;
    g_object_get(sink.get(), "stats", &stats, nullptr);
    guint64 dropped = 0;
    gst_structure_get_uint64(stats, "dropped", &dropped);
    gst_structure_free(stats);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    QVERIFY2(counts.lateReports > 0, "the stall made no frame late");
    QCOMPARE(dropped > 0, framesDropped);
    QCOMPARE(counts.reportsPassed > 0, framesDropped);
}

QTEST_MAIN(tst_LateTolerance)
#include "tst_latetolerance.moc"
