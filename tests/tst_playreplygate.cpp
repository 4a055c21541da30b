#include "pipeline/gsthandles.h"
#include "pipeline/playreplygate.h"
#include "testsupport.h"

#include <QtTest>

#include <mutex>
#include <vector>

// The jitterbuffers' input across a seek without TCP, in a real rtpbin fed as the RTSP source
// feeds it: a flush, then a packet read before the reply to PLAY, then the reply's reset.
class tst_PlayReplyGate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void packetFromBeforeThePauseIsDropped();
};

namespace {

constexpr guint32 ticksPerFrame = 3600; // 25 frames per second at the 90 kHz RTP clock

GstCaps *rtpCaps(guint seqnumBase)
{
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, 90000,
                               "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT, 96, "seqnum-base",
                               G_TYPE_UINT, seqnumBase, "clock-base", G_TYPE_UINT, seqnumBase * ticksPerFrame, nullptr);
}

// What the RTSP source answers for the payload type: the caps of the range last played.
struct PayloadMap
{
    std::mutex mutex;
    guint seqnumBase = 0;
};

GstCaps *answerPtMap(GstElement *, guint, guint, gpointer data)
{
    auto *map = static_cast<PayloadMap *>(data);
    const std::lock_guard<std::mutex> lock(map->mutex);
    return rtpCaps(map->seqnumBase);
}

struct Output
{
    std::mutex mutex;
    std::vector<guint16> seqnums;
    GstElement *sink;
};

GstPadProbeReturn recordSeqnum(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *output = static_cast<Output *>(data);
    GstMapInfo map;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::lock_guard<std::mutex> lock(output->mutex);
        output->seqnums.push_back(guint16((map.data[2] << 8) | map.data[3]));
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

void linkOutput(GstElement *, GstPad *pad, gpointer data)
{
    auto *output = static_cast<Output *>(data);
    const GstPadPtr sinkPad(gst_element_get_static_pad(output->sink, "sink"));
    gst_pad_link(pad, sinkPad.get());
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, recordSeqnum, data, nullptr);
}

void keepJitterbuffer(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer data)
{
    *static_cast<GstPad **>(data) = gst_element_get_static_pad(jitterbuffer, "sink");
}

} // namespace

void tst_PlayReplyGate::initTestCase()
{
    gst_init(nullptr, nullptr);
}

void tst_PlayReplyGate::packetFromBeforeThePauseIsDropped()
{
    const GstElementPtr pipeline(gst_parse_launch("appsrc name=source is-live=true do-timestamp=true format=time"
                                                  " ! manager.recv_rtp_sink_0 rtpbin name=manager latency=20"
                                                  " fakesink name=sink sync=false",
                                                  nullptr));
    QVERIFY(pipeline);
    const GstElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    const GstElementPtr manager(gst_bin_get_by_name(GST_BIN(pipeline.get()), "manager"));
    const GstElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    PayloadMap payloadMap;
    payloadMap.seqnumBase = 100;
    Output output;
    output.sink = sink.get();
    GstPad *jitterbufferInput = nullptr;
    g_signal_connect(manager.get(), "request-pt-map", G_CALLBACK(answerPtMap), &payloadMap);
    g_signal_connect(manager.get(), "pad-added", G_CALLBACK(linkOutput), &output);
    g_signal_connect(manager.get(), "new-jitterbuffer", G_CALLBACK(keepJitterbuffer), &jitterbufferInput);
    const GstElementPtr rtspSource(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("rtspsrc", nullptr))));
    holdPacketsUntilPlayReply(rtspSource.get());
    g_signal_emit_by_name(rtspSource.get(), "new-manager", manager.get());

    // The first range's caps stay on the jitterbuffer's input after the flush, as the source's do.
    const GstCapsPtr firstCaps(rtpCaps(100));
    g_object_set(source.get(), "caps", firstCaps.get(), nullptr);
    const auto push = [&](guint16 seqnum) {
        const GstBufferPtr packet(rtpPacket(seqnum, ticksPerFrame));
        GstFlowReturn pushed = GST_FLOW_ERROR;
        g_signal_emit_by_name(source.get(), "push-buffer", packet.get(), &pushed);
        return pushed == GST_FLOW_OK;
    };
    const auto seqnumsOut = [&] {
        const std::lock_guard<std::mutex> lock(output.mutex);
        return output.seqnums;
    };
    const auto listed = [](const std::vector<guint16> &seqnums) {
        QStringList numbers;
        for (guint16 seqnum : seqnums)
            numbers << QString::number(seqnum);
        return numbers.join(QLatin1Char(' '));
    };
    QVERIFY(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    for (guint16 seqnum = 100; seqnum < 110; ++seqnum)
        QVERIFY(push(seqnum));
    QTRY_VERIFY_WITH_TIMEOUT(!seqnumsOut().empty() && seqnumsOut().back() == 109, 10000);
    const GstPadPtr jitterbufferPad(jitterbufferInput);
    QVERIFY(jitterbufferPad);

    // The seek: a flush, and the last packet of the old range read before the reply.
    gst_element_send_event(source.get(), gst_event_new_flush_start());
    gst_element_send_event(source.get(), gst_event_new_flush_stop(TRUE));
    {
        const std::lock_guard<std::mutex> lock(output.mutex);
        output.seqnums.clear();
    }
    QVERIFY(push(109));
    QTRY_VERIFY_WITH_TIMEOUT(gst_pad_is_blocking(jitterbufferPad.get()), 10000);

    // The reply: the new range starts at 110.
    {
        const std::lock_guard<std::mutex> lock(payloadMap.mutex);
        payloadMap.seqnumBase = 110;
    }
    g_signal_emit_by_name(manager.get(), "clear-pt-map");
    for (guint16 seqnum = 110; seqnum < 120; ++seqnum)
        QVERIFY(push(seqnum));
    QTRY_VERIFY_WITH_TIMEOUT(!seqnumsOut().empty() && seqnumsOut().back() == 119, 10000);
    QCOMPARE(listed(seqnumsOut()), QStringLiteral("110 111 112 113 114 115 116 117 118 119"));

    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

QTEST_GUILESS_MAIN(tst_PlayReplyGate)
#include "tst_playreplygate.moc"
