#pragma once

// Frames of a megabyte and more get mappings of their own, which go back to the system as soon
// as they are freed. glibc's threshold for that otherwise rises to the size of the first such
// block freed, and the frames kept while stepping back then stayed in the heap once let go.
// Before the first frame; any number of times, from any thread.
void returnFrameMemoryWhenFreed();
