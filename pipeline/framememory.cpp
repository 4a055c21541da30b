/*
 * Sets glibc's mmap threshold by hand, which also stops glibc from adjusting it.
 */
#include "pipeline/framememory.h"

#include <malloc.h>

void returnFrameMemoryWhenFreed()
{
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}
