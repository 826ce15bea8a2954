#include "theme/format.h"

#include <cstdio>
#include <ctime>

namespace vex::gui {

std::string formatTimestamp(std::int64_t unixSeconds) {
    if (currentLanguage() != Language::English) return vex::formatTimestamp(unixSeconds);
    // Names of our own: strftime's %b follows LC_TIME, which need not be English.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::tzset();  // follow TZ changes made while the process runs
    if (::localtime_r(&t, &local) == nullptr) return {};
    char text[48];
    std::snprintf(text, sizeof text, "%s %d, %d %02d:%02d", months[local.tm_mon], local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    return text;
}

std::string peerFingerprint(const std::string& publicKeyText) {
    const auto colon = publicKeyText.find(':');
    if (colon == std::string::npos) return publicKeyText;
    const auto next = publicKeyText.find(':', colon + 1);
    const std::string piece = publicKeyText.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    // Count characters, not bytes: a key text is ASCII, but the function takes any text.
    std::size_t end = 0;
    int chars = 0;
    while (end < piece.size() && chars < 11) {
        ++end;
        while (end < piece.size() && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) ++end;
        ++chars;
    }
    if (chars < 11) return piece;
    return piece.substr(0, end) + "\u2026";
}

}  // namespace vex::gui
