/*
 * Initialises GStreamer and loads the plugins on a background thread, which the destructor joins.
 */
#include "pipeline/pluginpreload.h"

#include "pipeline/requiredelements.h"

#include <gst/gst.h>

PluginPreload::PluginPreload()
    : loader([] {
        gst_init(nullptr, nullptr);
        loadRequiredElements();
    })
{
}

PluginPreload::~PluginPreload()
{
    loader.join();
}
