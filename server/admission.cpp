#include "admission.h"

#include "descriptors.h"

#include <cstring>
#include <iostream>
#include <string>

namespace replay {

namespace {

struct Admission
{
    GstRTSPAuth parent;
    int maxSessions;
    bool checksAccounts;
    // Clients with a session; they connect and disconnect on the main loop.
    int sessions;
};

struct AdmissionClass
{
    GstRTSPAuthClass parent;
};

} // namespace

G_DEFINE_TYPE(Admission, replay_admission, GST_TYPE_RTSP_AUTH)

namespace {

constexpr const char *kSessionKey = "replay-admitted";

Admission *asAdmission(gpointer auth)
{
    return G_TYPE_CHECK_INSTANCE_CAST(auth, replay_admission_get_type(), Admission);
}

bool hasSession(GstRTSPContext *context)
{
    return g_object_get_data(G_OBJECT(context->client), kSessionKey);
}

bool refuseSession(GstRTSPContext *context, const std::string &reason)
{
    std::cerr << "replay-server: refused a session: " << reason << std::endl;
    const GstRTSPStatusCode status = GST_RTSP_STS_SERVICE_UNAVAILABLE;
    gst_rtsp_message_init_response(context->response, status, gst_rtsp_status_as_text(status), context->request);
    gst_rtsp_client_send_message(context->client, context->session, context->response);
    return false;
}

bool refuseBeyondLimit(Admission &admission, GstRTSPContext *context)
{
    return refuseSession(context, std::to_string(admission.maxSessions) + " are being served, the most at once");
}

// Whether one of the transports a setup offers to take is not TCP, and so UDP.
bool mayUseUdp(GstRTSPMessage *request)
{
    gchar *offered = nullptr;
    if (gst_rtsp_message_get_header(request, GST_RTSP_HDR_TRANSPORT, &offered, 0) != GST_RTSP_OK)
        return false;
    gchar **transports = g_strsplit(offered, ",", -1);
    bool udp = false;
    for (gchar **transport = transports; *transport && !udp; ++transport) {
        // The profile and lower transport come first, as in RTP/AVP/TCP.
        gchar *protocol = g_strstrip(g_strndup(*transport, std::strcspn(*transport, ";")));
        const size_t length = std::strlen(protocol);
        udp = length < 4 || g_ascii_strcasecmp(protocol + length - 4, "/TCP") != 0;
        g_free(protocol);
    }
    g_strfreev(transports);
    return udp;
}

// Descriptors a request may go on to open: a pipeline for a description or a setup, and the
// sockets of a stream a setup may send over UDP.
int descriptorsFor(GstRTSPContext *context)
{
    if (context->method == GST_RTSP_DESCRIBE)
        return kDescriptorsPerSession;
    if (context->method != GST_RTSP_SETUP)
        return 0;
    return kDescriptorsPerSession + (mayUseUdp(context->request) ? kDescriptorsPerUdpStream : 0);
}

// Checked before any request is handled. A client without a session keeps the spare descriptors
// free for others; one with a session may use them, as it may be adding a stream to it.
bool admitRequest(Admission &admission, GstRTSPContext *context)
{
    const int needed = descriptorsFor(context);
    if (needed == 0)
        return true;
    const bool admitted = hasSession(context);
    if (!admitted && admission.sessions >= admission.maxSessions)
        return refuseBeyondLimit(admission, context);
    if (freeDescriptors() < needed + (admitted ? 0 : kSpareDescriptors))
        return refuseSession(context, "too few descriptors left");
    return true;
}

void onClientClosed(GstRTSPClient *, gpointer admission)
{
    --asAdmission(admission)->sessions;
}

// Checked before each pipeline is made, for a description or a setup: the client takes its place
// among the sessions.
bool admitSession(Admission &admission, GstRTSPContext *context)
{
    if (hasSession(context))
        return true;
    if (admission.sessions >= admission.maxSessions)
        return refuseBeyondLimit(admission, context);
    GObject *client = G_OBJECT(context->client);
    g_object_set_data(client, kSessionKey, GINT_TO_POINTER(TRUE));
    ++admission.sessions;
    g_signal_connect_object(client, "closed", G_CALLBACK(onClientClosed), &admission, GConnectFlags(0));
    return true;
}

// A refused connection is closed at once, before anything is read from it.
bool admitConnection()
{
    if (freeDescriptors() >= kSpareDescriptors)
        return true;
    std::cerr << "replay-server: refused a connection: too few descriptors left" << std::endl;
    return false;
}

gboolean check(GstRTSPAuth *auth, GstRTSPContext *context, const gchar *check)
{
    Admission &admission = *asAdmission(auth);
    const bool granted = admission.checksAccounts
        ? GST_RTSP_AUTH_CLASS(replay_admission_parent_class)->check(auth, context, check)
        : !g_str_equal(check, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS);
    if (!granted)
        return FALSE;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT))
        return admitConnection();
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL))
        return admitRequest(admission, context);
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_MEDIA_FACTORY_CONSTRUCT))
        return admitSession(admission, context);
    return TRUE;
}

} // namespace

static void replay_admission_class_init(AdmissionClass *klass)
{
    GST_RTSP_AUTH_CLASS(klass)->check = check;
}

static void replay_admission_init(Admission *admission)
{
    admission->maxSessions = 0;
    admission->checksAccounts = false;
    admission->sessions = 0;
}

GObjectPtr<GstRTSPAuth> createAdmission(int maxSessions, bool checksAccounts)
{
    Admission *admission = asAdmission(g_object_new(replay_admission_get_type(), nullptr));
    admission->maxSessions = maxSessions;
    admission->checksAccounts = checksAccounts;
    return GObjectPtr<GstRTSPAuth>(GST_RTSP_AUTH(admission));
}

} // namespace replay
