#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace vex {

// Whole seconds since the Unix epoch (fractions dropped).
inline std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A source of "now" in whole seconds that tests can replace.
using SecondsClock = std::function<std::int64_t()>;

}  // namespace vex
