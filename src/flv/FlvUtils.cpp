/*
 * Breaks a millisecond count into clock text by successive division.
 */
#include "flv/FlvUtils.h"

#include <cstdio>

namespace zavrin {

std::string TimeToText(uint32_t ms) {
    const uint32_t hours = ms / 3600000;
    uint32_t rest = ms % 3600000;
    const uint32_t minutes = rest / 60000;
    // 3723004 ms leaves 123004 after the hour, then 3004 here: "01:02:03:004".
    rest %= 60000;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u:%03u", hours, minutes, rest / 1000, rest % 1000);
    return buffer;
}

}  // namespace zavrin
