#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace replay {

// The one account allowed to watch, when access is restricted.
struct Account
{
    std::string user; // empty when anyone may watch
    std::string password;
    GstRTSPAuthMethod methods = static_cast<GstRTSPAuthMethod>(GST_RTSP_AUTH_DIGEST | GST_RTSP_AUTH_BASIC);
};

// From now on only the account may watch through the factory: the server's
// authority challenges everyone else with the account's authentication methods.
void requireAccount(GstRTSPAuth *auth, GstRTSPMediaFactory *factory, const Account &account);

} // namespace replay
