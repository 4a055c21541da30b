/*
 * Turns text of unknown content into a bounded string of printable ASCII.
 */
#include "pipeline/servertext.h"

#include <cstdio>

namespace {

constexpr size_t longest = 120;

} // namespace

std::string logSafe(const char *text)
{
    std::string safe;
    for (const char *at = text ? text : ""; *at; ++at) {
        // Tested before each byte: an escape begun at 119 characters still goes in whole, making
        // 123, or 126 with the dots.
        if (safe.size() >= longest) {
            safe += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            safe += char(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            safe += escaped;
        }
    }
    return safe;
}
