/*
 * Turns a range header and a blob size into inclusive offsets. The text after the unit is trimmed
 * and split at its first dash, and each side is read as a decimal. Explicit and suffix ranges then
 * meet in one final check against the size. Malformed and out-of-bounds headers give the same
 * empty result.
 */
#include "transport/byte_range.h"

#include <algorithm>
#include <charconv>

namespace vex {

namespace {

// A decimal integer with an optional sign and nothing else; nothing when it
// is empty, malformed or does not fit 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.front() == '+')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error: "12x" yields 12 with end at the x,
    // so only the end check rejects it.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<ByteRange> _parseByteRange(std::string_view header, std::int64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    if (size <= 0) return std::nullopt;  // nothing to serve; also keeps size - 1 from overflowing
    const std::string_view ranges = trimSpaces(header.substr(unit.size()));
    if (ranges.find(',') != std::string_view::npos) return std::nullopt;
    // Splitting at the first dash leaves any later one in second: "5--3" gives "-3", refused below
    // as negative.
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = ranges.substr(0, dash);
    const std::string_view second = ranges.substr(dash + 1);

    std::int64_t start = 0;
    std::int64_t end = 0;
    if (!first.empty()) {
        auto s = parseDecimal(first);
        if (!s || *s < 0) return std::nullopt;
        start = *s;
        if (second.empty()) {
            end = size - 1;
        } else {
            auto e = parseDecimal(second);
            if (!e || *e < 0) return std::nullopt;
            end = *e;
        }
    } else {
        auto n = parseDecimal(second);
        if (!n || *n < 1) return std::nullopt;
        // With size 1000, "-300" gives 700 to 999, and "-5000" gives the whole blob.
        start = *n < size ? size - *n : 0;
        end = size - 1;
    }
    // With size 1000, "1000-" is refused, while "900-5000" is cut to 900 to 999.
    if (start >= size || end < start) return std::nullopt;
    return ByteRange{start, std::min(end, size - 1)};
}

}  // namespace vex
