#pragma once

// Keys held down on the test's display repeat as a desktop's do: after delayMs, every intervalMs.
bool setKeyRepeat(int delayMs, int intervalMs);
