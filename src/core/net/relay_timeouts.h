#pragma once
// How long the relay agent waits before it gives up on a silent relay or a
// stalled relayed transfer. Plain figures; RelayLiveness applies them.
#include <chrono>
#include <optional>
#include <string_view>

namespace vex {

struct RelayTimeouts {
    using Duration = std::chrono::milliseconds;

    // A ping goes out after this long without a sign of life from the relay.
    // 30 s keeps a home router's or a carrier's TCP mapping alive: the
    // shortest ones seen drop an idle mapping after a minute or two.
    Duration pingAfter = std::chrono::seconds(30);
    // Nothing at all from the relay for this long (three ping intervals, so
    // one slow answer on a poor mobile link is not a death): the connection
    // is closed as dead and a new one made.
    Duration deadAfter = std::chrono::seconds(90);
    // A relayed transfer that moves no byte for this long is abandoned: an
    // invoke whose message stops arriving, or a local request whose answer
    // stops. Longer than the storage server's own stall limits (30 s for a
    // body, 60 s for a write), so that the server bounds its side first.
    Duration transferStall = std::chrono::seconds(120);

    // The figures above, or all three scaled from the test variable below
    // when it holds a whole number of milliseconds (ping after a third of
    // it, a transfer stall at four thirds). Tests use it to see a silent
    // relay noticed within seconds; nothing else sets it.
    static constexpr const char* testVariable = "VEX_STORAGE_TEST_RELAY_IDLE_MS";
    static RelayTimeouts fromEnvironment();
    // The same rule for a given value of the variable (absent: not set).
    static RelayTimeouts fromTestValue(std::optional<std::string_view> value);
};

}  // namespace vex
