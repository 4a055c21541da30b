/*
 * Owning handles for GLib and GStreamer objects: std::unique_ptr aliases whose release function is
 * a template argument, so a handle stores no deleter of its own and gives up its one reference on
 * leaving scope.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace replay {

template <auto Release> struct Releaser
{
    template <typename T> void operator()(T *pointer) const { Release(pointer); }
};

inline void destroySource(GSource *source)
{
    // Detach from its main context too, so callbacks never fire after release.
    g_source_destroy(source);
    g_source_unref(source);
}

template <typename T> using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using SourcePtr = std::unique_ptr<GSource, Releaser<destroySource>>;
using OptionContextPtr = std::unique_ptr<GOptionContext, Releaser<g_option_context_free>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;

} // namespace replay
