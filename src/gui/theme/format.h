#pragma once
// The short texts every screen shows for sizes, times and keys. Pure
// functions of their argument (formatTimestamp also of the process's time
// zone); callable from any thread.
#include <cstdint>
#include <string>

namespace vex::gui {

// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB": binary multiples with decimal
// prefixes; one decimal for KB and MB, two for GB; GB is the largest unit.
std::string formatBytes(std::int64_t bytes);

// "05.03.2026 09:07" in the local time zone; seconds are never shown.
std::string formatTimestamp(std::int64_t unixSeconds);

// The piece after the first ":" cut to 11 characters and "…", or the piece
// itself when shorter; the whole text when it has no ":".
std::string peerFingerprint(const std::string& publicKeyText);

}  // namespace vex::gui
