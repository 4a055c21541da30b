#pragma once

#include <thread>

// Starting GStreamer and loading the pipeline's plugins, the decoders' library above all, takes a
// fifth of a second the first time. Begun as the window is made, on a thread of its own, it is
// done by the first play, which would otherwise hold the window while it happens.
class PluginPreload
{
public:
    PluginPreload();
    ~PluginPreload(); // waits for the loading to end
    PluginPreload(const PluginPreload &) = delete;
    PluginPreload &operator=(const PluginPreload &) = delete;

private:
    std::thread loader;
};
