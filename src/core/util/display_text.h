#pragma once
// Sizes and times as the console and the desktop program show them. Pure
// functions of their argument (formatTimestamp also of the process's time
// zone); callable from any thread.
#include <cstdint>
#include <string>

namespace vex {

// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB": binary multiples with decimal
// prefixes; one decimal for KB and MB, two for GB; GB is the largest unit.
std::string formatBytes(std::int64_t bytes);

// "05.03.2026 09:07" in the local time zone; seconds are never shown.
std::string formatTimestamp(std::int64_t unixSeconds);

}  // namespace vex
