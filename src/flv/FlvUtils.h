#pragma once
#include <cstdint>
#include <string>

namespace zavrin {

// Milliseconds as hours:minutes:seconds:millis ("01:02:03:004"); hours are not wrapped at 24.
std::string TimeToText(uint32_t ms);

}  // namespace zavrin
