/*
 * Checks and preloads the GStreamer elements named in one table, going by what the registry can
 * find. The check stops at the first entry without a factory; the loader passes over such entries
 * and goes on.
 */
#include "pipeline/requiredelements.h"

#include "pipeline/gsthandles.h"
#include "pipeline/gstreamerstart.h"

namespace {

constexpr RequiredElement requiredElements[] = {
    {"rtspsrc", "gstreamer1.0-plugins-good"},
    {"rtponvifparse", "gstreamer1.0-plugins-bad"},
    {"rtph264depay", "gstreamer1.0-plugins-good"},
    {"avdec_h264", "gstreamer1.0-libav"},
    {"queue2", "libgstreamer1.0-0"},
    {"videoconvert", "gstreamer1.0-plugins-base"},
    {"capsfilter", "libgstreamer1.0-0"},
    {"timeoverlay", "gstreamer1.0-x"},
    {"glimagesink", "gstreamer1.0-gl"},
};

} // namespace

const RequiredElement *firstMissingElement()
{
    startGStreamer();
    for (const RequiredElement &element : requiredElements) {
        // The find returns a reference, which the temporary drops at once: only its being there
        // counts.
        if (!GstElementFactoryPtr(gst_element_factory_find(element.factory)))
            return &element;
    }
    // A result other than null points into the static table, so the caller never frees it.
    return nullptr;
}

void loadRequiredElements()
{
    for (const RequiredElement &element : requiredElements) {
        if (const GstElementFactoryPtr factory{gst_element_factory_find(element.factory)})
            GstPluginFeaturePtr(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    }
}
