/*
 * Adds an element type to GStreamer that implements its RTSP extension interface, whose after_send
 * hook is handed the answer to each request. The hook edits the answer in place: challenges first,
 * then the Range header, then the count of redirects. It returns GST_RTSP_OK whatever it found, so
 * its effect lies wholly in the changed message. The count of redirects lives in the element
 * instance, so it is not shared between instances.
 */
#include "pipeline/answercheck.h"

#include "pipeline/rangecheck.h"
#include "pipeline/servertext.h"

#include <gst/gst.h>
#include <gst/rtsp/gstrtspextension.h>

#include <memory>
#include <mutex>

namespace {

struct AnswerCheck
{
    // GObject casts between the instance and its parent type, so the parent must stay the first
    // member.
    GstElement parent;
    int redirectsInARow; // an RTSP source follows redirects without end
};

struct AnswerCheckClass
{
    GstElementClass parent;
};

// Declared ahead because the type macro below names it before its definition.
void answerCheckInterfaceInit(GstRTSPExtensionInterface *iface);

} // namespace

G_DEFINE_TYPE_WITH_CODE(AnswerCheck, answer_check, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_RTSP_EXTENSION, answerCheckInterfaceInit))

namespace {

struct MessageFree
{
    void operator()(GstRTSPMessage *message) const { gst_rtsp_message_free(message); }
};

struct CredentialsFree
{
    void operator()(GstRTSPAuthCredential **credentials) const { gst_rtsp_auth_credentials_free(credentials); }
};

// The source walks a Digest challenge's parameters without looking whether it has any.
bool challengeIsReadable(const gchar *challenge)
{
    // The parser takes a message and a header field, not a single string, so the challenge is put
    // into a message of its own and judged apart from the answer's others.
    GstRTSPMessage *raw = nullptr;
    gst_rtsp_message_new(&raw);
    const std::unique_ptr<GstRTSPMessage, MessageFree> alone(raw);
    gst_rtsp_message_add_header(alone.get(), GST_RTSP_HDR_WWW_AUTHENTICATE, challenge);
    const std::unique_ptr<GstRTSPAuthCredential *, CredentialsFree> credentials(
        gst_rtsp_message_parse_auth_credentials(alone.get(), GST_RTSP_HDR_WWW_AUTHENTICATE));
    // The list ends with a null entry and may itself be null; a header that yields no credentials
    // therefore counts as readable.
    for (GstRTSPAuthCredential **credential = credentials.get(); credential && *credential; ++credential) {
        if ((*credential)->scheme == GST_RTSP_AUTH_DIGEST && !(*credential)->params)
            return false;
    }
    return true;
}

void dropUnreadableChallenges(GstRTSPMessage *answer)
{
    gchar *challenge = nullptr;
    // The index moves on only past a challenge that is kept, as a removal shifts the next one into
    // its place. With a bad one at 0 and a good one at 1, the bad one goes, the good one is then
    // read at 0, and the lookup at 1 ends the loop.
    for (int index = 0;
         gst_rtsp_message_get_header(answer, GST_RTSP_HDR_WWW_AUTHENTICATE, &challenge, index) == GST_RTSP_OK;) {
        if (challengeIsReadable(challenge)) {
            ++index;
            continue;
        }
        g_print("The server's authentication challenge \"%s\" is a Digest challenge without parameters: it is "
                "ignored.\n",
                logSafe(challenge).c_str());
        gst_rtsp_message_remove_header(answer, GST_RTSP_HDR_WWW_AUTHENTICATE, index);
    }
}

void holdRangeToStreamClock(GstRTSPMessage *answer)
{
    gchar *range = nullptr;
    if (gst_rtsp_message_get_header(answer, GST_RTSP_HDR_RANGE, &range, 0) != GST_RTSP_OK)
        return;
    // Copied because the header's string belongs to the message and goes with the removal below.
    const std::string given = range;
    const RangeCheck check = checkRange(given);
    if (check.verdict == RangeCheck::Readable)
        return;
    g_print("The server answered with %s.\n", rangeMended(given, check).c_str());
    // An index of -1 removes every Range header, so the answer ends up with the mended one alone,
    // or with none if the range could not be held to the clock.
    gst_rtsp_message_remove_header(answer, GST_RTSP_HDR_RANGE, -1);
    if (check.verdict == RangeCheck::HeldToClock)
        gst_rtsp_message_add_header(answer, GST_RTSP_HDR_RANGE, check.range.c_str());
}

// As many redirects in a row as a source follows, at most; the next is an error.
constexpr int mostRedirects = 10;

void endRedirectLoop(AnswerCheck &check, GstRTSPMessage *answer)
{
    const GstRTSPStatusCode code = answer->type_data.response.code;
    if (code != GST_RTSP_STS_MOVED_PERMANENTLY && code != GST_RTSP_STS_MOVE_TEMPORARILY) {
        check.redirectsInARow = 0;
        return;
    }
    // The tenth redirect in a row still passes and the eleventh is turned into an error. Any other
    // status in between sets the count back to 0.
    if (++check.redirectsInARow <= mostRedirects)
        return;
    g_print("The server redirected the stream %d times in a row: the player follows it no further.\n", mostRedirects);
    check.redirectsInARow = 0;
    // With the status changed to 500 the answer no longer reads as a redirect. The message owns
    // its reason text, so the old one is freed and the new one allocated with GLib.
    answer->type_data.response.code = GST_RTSP_STS_INTERNAL_SERVER_ERROR;
    g_free(answer->type_data.response.reason);
    answer->type_data.response.reason = g_strdup("Too many redirects");
}

GstRTSPResult afterSend(GstRTSPExtension *extension, GstRTSPMessage *, GstRTSPMessage *answer)
{
    // The response fields share a union with those of other message types, so they may be read
    // only once the type is known.
    if (answer && gst_rtsp_message_get_type(answer) == GST_RTSP_MESSAGE_RESPONSE) {
        dropUnreadableChallenges(answer);
        holdRangeToStreamClock(answer);
        endRedirectLoop(*G_TYPE_CHECK_INSTANCE_CAST(extension, answer_check_get_type(), AnswerCheck), answer);
    }
    return GST_RTSP_OK;
}

void answerCheckInterfaceInit(GstRTSPExtensionInterface *iface)
{
    iface->after_send = afterSend;
}

gboolean registerAnswerCheck(GstPlugin *plugin)
{
    // The RTSP source takes up only extensions ranked marginal or higher, so a lower rank would
    // leave this check out.
    return gst_element_register(plugin, "orvelaanswercheck", GST_RANK_MARGINAL, answer_check_get_type());
}

} // namespace

static void answer_check_class_init(AnswerCheckClass *klass)
{
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "RTSP answer check", "Network/Extension/Protocol",
                                          "Mends what RTSP servers answer that the RTSP source cannot read",
                                          "Orvela developers");
}

// GObject hands out zeroed instances, so the count of redirects starts at 0 without code here.
static void answer_check_init(AnswerCheck *) { }

void checkServerAnswers()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "orvelachecks",
                                   "The player's checks of what servers send", registerAnswerCheck, "0.1.0", "unknown",
                                   "orvela-player", "orvela-player", "https://example.invalid/orvela");
    });
}
