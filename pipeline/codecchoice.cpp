/*
 * Fits an already built pipeline to the codec that the stream's caps name. From the parser it
 * follows the links downstream to the old depayloader, the old decoder and the queue behind them,
 * then puts a new pair in their place. Each check comes before the first removal, so an early
 * return leaves the chain as it was.
 */
#include "pipeline/codecchoice.h"

#include "pipeline/decodeallframes.h"
#include "pipeline/gsthandles.h"
#include "pipeline/undecodedvideo.h"
#include "pipeline/videocodec.h"

namespace {

// A missing pad, an unlinked one or a peer without a parent element all give null.
GstElementPtr peerElement(GstElement *element, const char *padName)
{
    const GstPadPtr pad(gst_element_get_static_pad(element, padName));
    const GstPadPtr peer(pad ? gst_pad_get_peer(pad.get()) : nullptr);
    return GstElementPtr(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
}

void drop(GstBin *bin, GstElement *element)
{
    // An element must be in the NULL state before its last reference goes, and the bin won't
    // manage its state once it is removed.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(bin, element);
}

} // namespace

void chooseDecoderFor(const GstStructure *caps, GstElement *parser)
{
    const VideoCodec *codec = videoCodecOf(caps);
    const GstElementPtr oldDepayloader = peerElement(parser, "src");
    // A depayloader of the right kind already in place means there is nothing to swap.
    if (!codec || !oldDepayloader
        || g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(oldDepayloader.get())), codec->depayloader) == 0)
        return;
    GstElement *depayloader = gst_element_factory_make(codec->depayloader, nullptr);
    GstElement *decoder = gst_element_factory_make(codec->decoder, nullptr);
    if (!depayloader || !decoder) {
        g_printerr("Cannot play %s: the GStreamer element \"%s\" is missing; the package %s provides it.\n",
                   codec->name, depayloader ? codec->decoder : codec->depayloader,
                   depayloader ? codec->decoderPackage : codec->depayloaderPackage);
        // A new element has a floating reference; sinking it first makes it ours to release.
        if (depayloader)
            gst_object_unref(gst_object_ref_sink(depayloader));
        if (decoder)
            gst_object_unref(gst_object_ref_sink(decoder));
        return;
    }
    const GstElementPtr oldDecoder = peerElement(oldDepayloader.get(), "src");
    const GstElementPtr queue = oldDecoder ? peerElement(oldDecoder.get(), "src") : nullptr;
    auto *bin = GST_BIN(GST_ELEMENT_PARENT(parser));
    if (!queue || !bin) {
        gst_object_unref(gst_object_ref_sink(depayloader));
        gst_object_unref(gst_object_ref_sink(decoder));
        return;
    }
    drop(bin, oldDepayloader.get());
    drop(bin, oldDecoder.get());
    gst_bin_add_many(bin, depayloader, decoder, nullptr);
    gst_element_link_many(parser, depayloader, decoder, queue.get(), nullptr);
    decodeEveryFrame(decoder);
    reportUndecodedVideo(decoder);
    // The decoder comes first, so that it is ready when the depayloader starts to pass data on.
    gst_element_sync_state_with_parent(decoder);
    gst_element_sync_state_with_parent(depayloader);
}
