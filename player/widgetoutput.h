#pragma once

#include "engine/videooutput.h"

class QWidget;

// The video drawn into a widget's own native window.
class WidgetOutput : public VideoOutput
{
public:
    void showIn(QWidget *widget) { view = widget; }
    void attach(GstElement *videoSink) override;

private:
    QWidget *view = nullptr;
};
