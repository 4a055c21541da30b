#pragma once

#include <string>

// Text a server sent, as it may go into the log: control and non-ASCII bytes escaped (\x1b), so
// that it cannot steer the terminal or break the line, and cut short past a bound.
std::string logSafe(const char *text);
