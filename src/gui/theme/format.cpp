#include "theme/format.h"

#include <cstdio>
#include <ctime>

namespace vex::gui {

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
