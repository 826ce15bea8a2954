#pragma once
// The short texts every screen shows for sizes, times and keys, in the
// language in use (vex::currentLanguage). Pure functions of their argument
// and that language; callable from any thread.
#include <QString>
#include <string>

#include "util/display_text.h"
#include "util/language.h"

namespace vex::gui {

// "1.5 KB" in both languages.
using vex::formatBytes;

// In the local time zone, without seconds: "05.03.2026 09:07" in Russian,
// "Mar 5, 2026 09:07" in English (the month by name: the day and month
// orders of English-speaking countries differ).
std::string formatTimestamp(std::int64_t unixSeconds);

// The piece after the first ":" cut to 11 characters and "…", or the piece
// itself when shorter; the whole text when it has no ":".
std::string peerFingerprint(const std::string& publicKeyText);

// The node's texts are UTF-8 std::string; the widgets take QString.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace vex::gui
