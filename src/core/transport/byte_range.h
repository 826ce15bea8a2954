#pragma once
// The one "range" header form that downloads honour: a single range in the
// "bytes=" unit (a-b, a-, or the suffix -n). Anything else is unsatisfiable.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vex {

struct ByteRange {
    std::int64_t start = 0;  // inclusive
    std::int64_t end = 0;    // inclusive, at most size - 1
};

// The range to send for a blob of `size` bytes, or nothing when the header
// cannot be satisfied (the caller answers 416).
std::optional<ByteRange> _parseByteRange(std::string_view header, std::int64_t size);

}  // namespace vex
