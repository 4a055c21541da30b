#pragma once

// An element the pipeline is made of, and the Debian package that provides it.
struct RequiredElement
{
    const char *factory;
    const char *package;
};

// The first element of the pipeline that this GStreamer installation lacks, or null.
const RequiredElement *firstMissingElement();

// Loads the plugin of each element of the pipeline that is installed.
void loadRequiredElements();
