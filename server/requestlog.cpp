#include "requestlog.h"

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace replay {

namespace {

struct LoggedHeader
{
    const char *label;
    GstRTSPHeaderField field;
};

constexpr LoggedHeader kLoggedHeaders[] = {
    {"Range", GST_RTSP_HDR_RANGE},
    {"Scale", GST_RTSP_HDR_SCALE},
    {"Speed", GST_RTSP_HDR_SPEED},
    {"Frames", GST_RTSP_HDR_FRAMES},
    {"Rate-Control", GST_RTSP_HDR_RATE_CONTROL},
};

constexpr const char *kRequestSignals[] = {
    "pre-options-request",  "pre-describe-request", "pre-setup-request",         "pre-play-request",
    "pre-pause-request",    "pre-teardown-request", "pre-set-parameter-request", "pre-get-parameter-request",
    "pre-announce-request", "pre-record-request",
};

// Client threads log concurrently; whole lines must not interleave.
std::mutex outputMutex;

// A client's bytes as printable ASCII, each other byte as \xHH: a control byte would end the
// line or reach a terminal as a command, and a space would pass for the start of another field.
// The backslash itself is doubled, so that no client can write what reads as an escape.
std::string printable(const char *text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char *at = text; *at; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte > ' ' && byte < 0x7f) {
            shown += static_cast<char>(byte);
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
    }
    return shown;
}

GstRTSPStatusCode logRequest(GstRTSPClient *, GstRTSPContext *context, gpointer)
{
    GstRTSPMethod method = GST_RTSP_INVALID;
    const gchar *uri = nullptr;
    GstRTSPVersion version = GST_RTSP_VERSION_INVALID;
    if (!context->request || gst_rtsp_message_parse_request(context->request, &method, &uri, &version) != GST_RTSP_OK)
        return GST_RTSP_STS_OK;

    std::ostringstream line;
    line << "request " << gst_rtsp_method_as_text(method) << ' ' << (uri ? printable(uri) : "-");
    for (const LoggedHeader &header : kLoggedHeaders) {
        gchar *value = nullptr;
        const bool present = gst_rtsp_message_get_header(context->request, header.field, &value, 0) == GST_RTSP_OK;
        line << ' ' << header.label << '=' << (present && value ? printable(value) : "-");
    }

    const std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line.str() << std::endl;
    return GST_RTSP_STS_OK;
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    for (const char *signal : kRequestSignals)
        g_signal_connect(client, signal, G_CALLBACK(logRequest), nullptr);
}

} // namespace

void logRequestsOf(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

} // namespace replay
