/*
 * Restricts watching to one account by way of a role: the account's credentials map to a token
 * carrying the role, and the factory lets that role in. The token and the factory must name the
 * same role, or a correct password would still be refused.
 */
#include "accounts.h"

namespace replay {

namespace {

constexpr const char *kViewerRole = "viewer";

} // namespace

void requireAccount(GstRTSPAuth *auth, GstRTSPMediaFactory *factory, const Account &account)
{
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    // Credentials of a method not offered are not taken either.
    if (account.methods & GST_RTSP_AUTH_BASIC) {
        gchar *basic = gst_rtsp_auth_make_basic(account.user.c_str(), account.password.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
    }
    if (account.methods & GST_RTSP_AUTH_DIGEST)
        gst_rtsp_auth_add_digest(auth, account.user.c_str(), account.password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_auth_set_supported_methods(auth, account.methods);

    // Watching takes both permissions: one to reach the factory, one to have its media
    // constructed.
    gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
}

} // namespace replay
