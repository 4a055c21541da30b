/*
 * Pushes numbered empty buffers through two identity elements that stand for a decoder and an
 * overlay, with playAcrossHoles() attached to the pads between. The rows choose which frames the
 * decoder loses, yet all expect the same result: one hole, one pad offset and one printed line. A
 * probe does the dropping, and a print handler collects the text in a list that each row clears
 * first.
 */
#include "pipeline/gsthandles.h"
#include "pipeline/recordingholes.h"

#include <QtTest>

// Frames of a recording, 30 a second, with a hole of a second after 5 s, through an element that
// drops frames as a decoder that falls behind does.
class tst_RecordingHoles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void jumps_data();
    void jumps();
};

void tst_RecordingHoles::initTestCase()
{
    gst_init(nullptr, nullptr);
}

namespace {

// Whole nanoseconds, 33333333, so 30 frames make 999999990 ns and not quite a second. The expected
// offset is built from the same value to match exactly, while the message rounds to 1.000 s.
constexpr GstClockTime frameTime = GST_SECOND / 30;
QStringList printed;

} // namespace

void tst_RecordingHoles::jumps_data()
{
    QTest::addColumn<QList<int>>("dropped"); // frame numbers the decoder drops

    QTest::newRow("every frame shown") << QList<int>{};
    // Frame 146 is then the last one out before frame 180, a jump of 34 frames after the decoder.
    // The expected offset is still 30 frames, the hole as the packets have it.
    QTest::newRow("the frames before the hole dropped") << QList<int>{147, 148, 149};
    // Leaves a gap of ten frames after the decoder that must add neither an offset nor a printed
    // line.
    QTest::newRow("frames dropped away from the hole are none") << QList<int>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
}

void tst_RecordingHoles::jumps()
{
    QFETCH(QList<int>, dropped);

    const GstElementPtr pipeline(gst_parse_launch("appsrc name=packets format=time caps=video/x-raw"
                                                  " ! identity name=decoder ! identity name=overlay"
                                                  " ! fakesink sync=false",
                                                  nullptr));
    QVERIFY(pipeline);
    const GstElementPtr packets(gst_bin_get_by_name(GST_BIN(pipeline.get()), "packets"));
    const GstElementPtr decoder(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoder"));
    const GstElementPtr overlay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "overlay"));
    const GstPadPtr packetPad(gst_element_get_static_pad(packets.get(), "src"));
    const GstPadPtr decoded(gst_element_get_static_pad(decoder.get(), "src"));
    const GstPadPtr overlayInput(gst_element_get_static_pad(overlay.get(), "sink"));
    const GstPadPtr overlayOutput(gst_element_get_static_pad(overlay.get(), "src"));
    playAcrossHoles(packetPad.get(), overlayInput.get(), overlayOutput.get(), Holes::Skipped);
    gst_pad_add_probe(
        decoded.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            const auto &drops = *static_cast<const QList<int> *>(data);
            // Times are exact multiples of frameTime, so the division gives back the frame number.
            const int number = int(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) / frameTime);
            return drops.contains(number) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        &dropped, nullptr);

    printed.clear();
    // A GPrintFunc takes no user data, so the lambda can capture nothing and writes to the
    // file-level list.
    const GPrintFunc previous = g_set_print_handler([](const gchar *text) { printed << QString::fromUtf8(text); });
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // 0 to 5 s, then 6 to 7 s.
    for (int number = 0; number < 210; ++number) {
        if (number >= 150 && number < 180)
            continue;
        GstBuffer *frame = gst_buffer_new();
        GST_BUFFER_PTS(frame) = number * frameTime;
        GST_BUFFER_DURATION(frame) = frameTime;
        GstFlowReturn pushed = GST_FLOW_ERROR;
        g_signal_emit_by_name(packets.get(), "push-buffer", frame, &pushed);
        // The push-buffer signal takes a reference of its own, so the one made here is still the
        // test's to release.
        gst_buffer_unref(frame);
        QCOMPARE(pushed, GST_FLOW_OK);
    }
    GstFlowReturn ended = GST_FLOW_ERROR;
    g_signal_emit_by_name(packets.get(), "end-of-stream", &ended);
    QCOMPARE(ended, GST_FLOW_OK);
    const GstBusPtr bus(gst_element_get_bus(pipeline.get()));
    const GstMessagePtr end(
        gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    // Stopping the pipeline ends its streaming threads, so neither the printed list nor the pad
    // offset changes while it is compared. The old print handler is back before the checks that
    // follow can leave the function.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    g_set_print_handler(previous);
    QVERIFY(end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS);

    // One hole: the jump less one frame's spacing.
    QCOMPARE(gst_pad_get_offset(overlayOutput.get()), -gint64(30 * frameTime));
    QCOMPARE(printed, QStringList{QStringLiteral("The recording goes on after a hole of 1.000 s.\n")});
}

QTEST_MAIN(tst_RecordingHoles)
#include "tst_recordingholes.moc"
