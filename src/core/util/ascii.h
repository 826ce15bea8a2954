#pragma once
// Case folding for protocol tokens (URL schemes, HTTP header names): ASCII
// letters only, whatever the locale; other bytes pass unchanged.
#include <string>
#include <string_view>

namespace vex {

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace vex
