/*
 * Derives the relay's three waits from one environment value, keeping all the defaults unless the
 * whole text is a number in range.
 */
#include "net/relay_timeouts.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace vex {

RelayTimeouts RelayTimeouts::fromEnvironment() {
    const char* value = std::getenv(testVariable);
    return fromTestValue(value ? std::optional<std::string_view>(value) : std::nullopt);
}

RelayTimeouts RelayTimeouts::fromTestValue(std::optional<std::string_view> value) {
    RelayTimeouts timeouts;
    if (!value || value->empty()) return timeouts;
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
    // Below 30 ms the watchdog's own tick would be the limit.
    if (ec != std::errc() || end != value->data() + value->size() || ms < 30 || ms > 24LL * 3600 * 1000)
        return timeouts;
    // Multiplying before dividing loses less to rounding: 100 gives ping after 33 ms, dead after
    // 100 and stall after 133.
    timeouts.deadAfter = Duration(ms);
    timeouts.pingAfter = Duration(ms / 3);
    timeouts.transferStall = Duration(ms * 4 / 3);
    return timeouts;
}

}  // namespace vex
