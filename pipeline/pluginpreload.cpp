/*
 * Starts GStreamer before loading the elements, on a thread that destruction joins, blocking until
 * done.
 */
#include "pipeline/pluginpreload.h"

#include "pipeline/gstreamerstart.h"
#include "pipeline/requiredelements.h"

#include <gst/gst.h>

PluginPreload::PluginPreload()
    : loader([] {
        startGStreamer();
        loadRequiredElements();
    })
{
}

PluginPreload::~PluginPreload()
{
    loader.join();
}
