#include "clientkeeper.h"

namespace replay {

namespace {

// Clients that have closed and wait for their release; counted on the main context only.
int waitingReleases = 0;

gboolean release(gpointer client)
{
    g_object_unref(client);
    --waitingReleases;
    return G_SOURCE_REMOVE;
}

void onClosed(GstRTSPClient *client, gpointer)
{
    GSource *idle = g_idle_source_new();
    // Dispatched only once no callback of the idle priority the library uses is waiting.
    g_source_set_priority(idle, G_PRIORITY_LOW);
    g_source_set_callback(idle, release, client, nullptr);
    ++waitingReleases;
    g_source_attach(idle, nullptr);
    g_source_unref(idle);
}

void onClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    g_object_ref(client);
    g_signal_connect(client, "closed", G_CALLBACK(onClosed), nullptr);
}

} // namespace

void keepClientsPastTheirCallbacks(GstRTSPServer *server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
}

void releaseClosedClients()
{
    while (waitingReleases > 0)
        g_main_context_iteration(nullptr, TRUE);
}

} // namespace replay
