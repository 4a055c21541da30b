/*
 * Deleters for std::unique_ptr, one for each way GStreamer and GLib let go of a thing, and the
 * handle types built on them. A handle takes over a reference its maker already owns and adds
 * none, so a borrowed pointer needs a reference of its own first. unique_ptr does not call its
 * deleter for null, so an empty handle needs no check.
 */
#pragma once

#include <gst/gst.h>

#include <memory>

// Owning handles for GStreamer references: each released exactly once, on every path.
struct GstObjectUnref
{
    // Takes a gpointer, so that one deleter serves elements, pads, buses and clocks alike.
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GstCapsUnref
{
    void operator()(GstCaps *caps) const { gst_caps_unref(caps); }
};
struct GstEventUnref
{
    void operator()(GstEvent *event) const { gst_event_unref(event); }
};
struct GstBufferUnref
{
    void operator()(GstBuffer *buffer) const { gst_buffer_unref(buffer); }
};
struct GstMessageUnref
{
    void operator()(GstMessage *message) const { gst_message_unref(message); }
};
struct GstSampleUnref
{
    void operator()(GstSample *sample) const { gst_sample_unref(sample); }
};
struct GstIteratorFree
{
    // An iterator has no reference count: it is freed outright.
    void operator()(GstIterator *iterator) const { gst_iterator_free(iterator); }
};
struct GErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};

using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using GstElementFactoryPtr = std::unique_ptr<GstElementFactory, GstObjectUnref>;
using GstPluginFeaturePtr = std::unique_ptr<GstPluginFeature, GstObjectUnref>;
using GstPadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using GstBusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using GstClockPtr = std::unique_ptr<GstClock, GstObjectUnref>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using GstEventPtr = std::unique_ptr<GstEvent, GstEventUnref>;
using GstIteratorPtr = std::unique_ptr<GstIterator, GstIteratorFree>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstBufferUnref>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;
using GstSamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
