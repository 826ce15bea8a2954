/*
 * Views text as bytes without copying, and copies bytes back into a string. A view must not
 * outlive the characters it was made from.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vex {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string asString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Lowercase two-digit hexadecimal of every byte.
std::string toHex(ByteView bytes);

}  // namespace vex
