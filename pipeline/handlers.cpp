/*
 * Links the RTSP source's video pad to the element that takes it, and turns bus messages into log
 * lines and calls to the pipeline's owner. A lack of video takes the bus as well: reportNoVideo
 * posts an element message from the thread that finds it, and onBusMessage knows it by its name.
 * The start of play does not wait for that queue: its handler runs on the thread that posts the
 * state change and hands the call to the gate.
 */
#include "pipeline/handlers.h"

#include "pipeline/codecchoice.h"
#include "pipeline/gsthandles.h"
#include "pipeline/videocodec.h"

#include <QDebug>

namespace {

// A failed link is only logged; the pad then stays unlinked.
void linkVideoPad(GstPad *newPad, GstPad *sinkPad, const gchar *type)
{
    if (GST_PAD_LINK_FAILED(gst_pad_link(newPad, sinkPad)))
        g_print("Type is '%s' but link failed.\n", type);
    else
        g_print("Link succeeded (type '%s').\n", type);
}

using ParseProblem = void (*)(GstMessage *, GError **, gchar **);

constexpr const char *noVideoMessage = "orvela-no-video";

// Errors and warnings on one line each, then to the owner: a server that vanishes only warns,
// then ends the stream.
void reportProblem(GstMessage *message, ParseProblem parse, const char *kind,
                   const std::function<void(const BusProblem &)> &report)
{
    GError *rawError = nullptr;
    gchar *rawDebug = nullptr;
    parse(message, &rawError, &rawDebug);
    const GErrorPtr error(rawError);
    const GCharPtr debug(rawDebug);
    // Changed in place, so the owner gets the text without line breaks too: "a\r\nb" becomes "a
    // b", with two spaces.
    if (debug)
        g_strdelimit(debug.get(), "\r\n", ' ');
    g_printerr("%s from %s: %s (%s)\n", kind, GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error->message,
               debug ? debug.get() : "no debug information");
    // Both pointers are borrowed and freed on return: the owner copies what it keeps.
    report({error.get(), debug.get()});
}

} // namespace

void onPadAdded(GstElement *src, GstPad *newPad, gpointer data)
{
    g_print("Received new pad '%s' from '%s':\n", GST_PAD_NAME(newPad), GST_ELEMENT_NAME(src));
    const GstPadPtr sinkPad(gst_element_get_static_pad(GST_ELEMENT(data), "sink"));
    // Held to the end of the function, as structure and type point into it. Without caps the type
    // is empty, and the pad ends in the last branch, unlinked.
    const GstCapsPtr caps(gst_pad_get_current_caps(newPad));
    const GstStructure *structure = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const gchar *type = structure ? gst_structure_get_name(structure) : "";

    if (g_str_has_prefix(type, "video/x-h264")) {
        linkVideoPad(newPad, sinkPad.get(), type);
    } else if (g_str_has_prefix(type, "application/x-rtp")) {
        const gchar *media = gst_structure_get_string(structure, "media");
        if (isVideo(structure)) {
            // Before the link, since data can flow as soon as the pads are joined.
            chooseDecoderFor(structure, GST_ELEMENT(data));
            linkVideoPad(newPad, sinkPad.get(), type);
        } else
            g_print("New pad has type application/x-rtp, but media is %s, not video. Ignoring.\n",
                    media ? media : "(null)");
    } else {
        g_print("New pad has type '%s' which is not application/x-rtp. Ignoring.\n", type);
    }
}

void onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    // The callbacks are called unchecked, so each must be set: an empty std::function throws.
    const auto &reports = *static_cast<const BusReports *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_BUFFERING: {
        gint percent = 0;
        gst_message_parse_buffering(message, &percent);
        qDebug() << "Buffering level: " << percent;
        reports.buffering(percent);
        break;
    }
    case GST_MESSAGE_ERROR:
        reportProblem(message, gst_message_parse_error, "Error", reports.error);
        break;
    case GST_MESSAGE_WARNING:
        reportProblem(message, gst_message_parse_warning, "Warning", reports.warning);
        break;
    case GST_MESSAGE_ELEMENT:
        if (gst_message_has_name(message, noVideoMessage))
            reports.noVideo(gst_structure_get_string(gst_message_get_structure(message), "reason"));
        break;
    case GST_MESSAGE_EOS:
        g_printerr("End of stream from %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)));
        reports.endOfStream();
        break;
    default:
        break;
    }
}

void reportNoVideo(GstElement *element, const std::string &why)
{
    g_print("The stream has no video the player can show: %s.\n", why.c_str());
    // The structure copies the text, so why need not outlive the call, and posting takes over the
    // message.
    gst_element_post_message(
        element,
        gst_message_new_element(GST_OBJECT(element),
                                gst_structure_new(noVideoMessage, "reason", G_TYPE_STRING, why.c_str(), nullptr)));
}

void watchPipelineStart(GstBus *bus, const std::shared_ptr<CallGate> &gate, std::function<void()> started)
{
    struct Watch
    {
        std::shared_ptr<CallGate> gate;
        std::function<void()> started;
    };
    // Without this the bus emits no sync-message signals, and the handler below would not run.
    gst_bus_enable_sync_message_emission(bus);
    // The Watch belongs to the connection and is deleted with it, so the gate and the callback
    // last as long as the handler can run.
    g_signal_connect_data(
        bus, "sync-message::state-changed", G_CALLBACK(+[](GstBus *, GstMessage *message, gpointer data) {
            GstState newState = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
            // Elements inside the pipeline post state changes of their own, which stop here. A
            // pipeline paused and played again passes again, so started is posted each time.
            if (newState != GST_STATE_PLAYING || !GST_IS_PIPELINE(GST_MESSAGE_SRC(message)))
                return;
            const Watch &watch = *static_cast<Watch *>(data);
            watch.gate->post(watch.started);
        }),
        new Watch{gate, std::move(started)}, [](gpointer data, GClosure *) { delete static_cast<Watch *>(data); },
        GConnectFlags(0));
}
