#include "pipeline/gsthandles.h"
#include "pipeline/pipelinethread.h"

#include <QtTest>

#include <chrono>
#include <thread>

// How a pipeline is let go: the thread takes it down, and a watchdog cuts short what hangs.
class tst_PipelineThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slowTeardownEndsWithSourceNull();
};

void tst_PipelineThread::initTestCase()
{
    gst_init(nullptr, nullptr);
}

namespace {

// Longer than the watchdog lets the thread finish, so that the watchdog acts while the source is
// still going down, as an RTSP source does waiting for the server's answer to TEARDOWN.
constexpr auto sourceTeardown = std::chrono::seconds(4);

GstBusSyncReply delaySourceAtNull(GstBus *, GstMessage *message, gpointer source)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == source) {
        GstState newState;
        gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
        if (newState == GST_STATE_NULL)
            std::this_thread::sleep_for(sourceTeardown);
    }
    return GST_BUS_PASS;
}

} // namespace

// The watchdog must never leave the source above the null state once the pipeline has gone there:
// a source disposed in the ready state is a critical, and its connection is never closed.
void tst_PipelineThread::slowTeardownEndsWithSourceNull()
{
    const GstElementPtr pipeline(gst_pipeline_new("plop"));
    GstElement *source = gst_element_factory_make("videotestsrc", "source");
    GstElement *sink = gst_element_factory_make("fakesink", "sink");
    QVERIFY(source && sink);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
    QVERIFY(gst_element_link(source, sink));
    const GstElementPtr keptSource(GST_ELEMENT(gst_object_ref(source)));
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), delaySourceAtNull, source, nullptr);

    auto thread = std::make_unique<PipelineThread>(pipeline.get());
    thread->post([](GstElement *running) { gst_element_set_state(running, GST_STATE_PLAYING); });
    QTRY_COMPARE_WITH_TIMEOUT(GST_STATE(source), GST_STATE_PLAYING, 10000);
    thread->finish();
    QTRY_VERIFY_WITH_TIMEOUT(thread->finished(), 20000);
    thread.reset();

    QCOMPARE(gst_element_state_get_name(GST_STATE(pipeline.get())), "NULL");
    QCOMPARE(gst_element_state_get_name(GST_STATE(keptSource.get())), "NULL");
}

QTEST_GUILESS_MAIN(tst_PipelineThread)
#include "tst_pipelinethread.moc"
