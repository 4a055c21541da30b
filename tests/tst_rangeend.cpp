#include "pipeline/gsthandles.h"
#include "pipeline/rangeend.h"
#include "testsupport.h"

#include <QtTest>

// A jitterbuffer told where the range ends, whose frames and end of stream all come in a burst,
// as after a jump or a step's fetch.
class tst_RangeEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void endOfBurstPasses();
};

void tst_RangeEnd::initTestCase()
{
    gst_init(nullptr, nullptr);
}

namespace {

constexpr int packets = 30;
constexpr guint32 ticksPerFrame = 3000; // 30 frames per second at the 90 kHz RTP clock

} // namespace

void tst_RangeEnd::endOfBurstPasses()
{
    const GstElementPtr pipeline(gst_parse_launch("appsrc name=source is-live=true do-timestamp=true format=time"
                                                  " ! rtpjitterbuffer name=jitterbuffer latency=300"
                                                  " ! fakesink sync=false",
                                                  nullptr));
    QVERIFY(pipeline);
    const GstElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    const GstElementPtr jitterbuffer(gst_bin_get_by_name(GST_BIN(pipeline.get()), "jitterbuffer"));
    ignoreRangeEnd(jitterbuffer.get());
    // As the RTSP source sets them for a range of 10 s.
    gst_util_set_object_arg(G_OBJECT(source.get()), "caps",
                            "application/x-rtp, media=video, clock-rate=90000, encoding-name=H264, payload=96,"
                            " clock-base=(uint)0, seqnum-base=(uint)0,"
                            " npt-start=(guint64)0, npt-stop=(guint64)10000000000");
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    for (int i = 0; i < packets; ++i) {
        const GstBufferPtr packet(rtpPacket(guint16(i), ticksPerFrame));
        GstFlowReturn pushed = GST_FLOW_ERROR;
        g_signal_emit_by_name(source.get(), "push-buffer", packet.get(), &pushed);
        QCOMPARE(pushed, GST_FLOW_OK);
    }
    GstFlowReturn ended = GST_FLOW_ERROR;
    g_signal_emit_by_name(source.get(), "end-of-stream", &ended);
    QCOMPARE(ended, GST_FLOW_OK);

    // Left to time an end of its own, the jitterbuffer never lets this one through.
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    const GstMessagePtr outcome(
        gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    QCOMPARE(gst_message_type_get_name(outcome ? GST_MESSAGE_TYPE(outcome.get()) : GST_MESSAGE_UNKNOWN),
             gst_message_type_get_name(GST_MESSAGE_EOS));

    // What else the caps say still holds.
    const GstPadPtr input(gst_element_get_static_pad(jitterbuffer.get(), "sink"));
    const GstCapsPtr caps(gst_pad_get_current_caps(input.get()));
    QVERIFY(caps);
    const GstStructure *description = gst_caps_get_structure(caps.get(), 0);
    QVERIFY(!gst_structure_has_field(description, "npt-stop"));
    QVERIFY(gst_structure_has_field(description, "npt-start"));
    QVERIFY(gst_structure_has_field(description, "clock-rate"));

    QCOMPARE(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

QTEST_GUILESS_MAIN(tst_RangeEnd)
#include "tst_rangeend.moc"
