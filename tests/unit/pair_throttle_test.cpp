/*
 * Drives PairThrottle with a clock that moves only when a test moves it. Callers ask allows()
 * before an attempt and report a bad one with recordFailure(); failures use up an allowance per
 * address that time gives back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pairing/pair_throttle.h"

using namespace vex;
using namespace std::chrono_literals;

namespace {

struct ThrottleTest : ::testing::Test {
    std::chrono::steady_clock::time_point now{};
    // The throttle reads now through this pointer on each call, so changing the field is enough to
    // pass time.
    PairThrottle throttle{[this] { return now; }};
};

TEST_F(ThrottleTest, AnAddressFailsInABurstThenOncePerRefill) {
    const std::string guesser = "127.0.0.2";
    for (int i = 0; i < PairThrottle::burst; ++i) {
        ASSERT_TRUE(throttle.allows(guesser)) << i;
        throttle.recordFailure(guesser);
    }
    EXPECT_FALSE(throttle.allows(guesser));
    // Another address is not affected.
    EXPECT_TRUE(throttle.allows("127.0.0.1"));
    // One second short of a refill nothing has come back; the next second completes it.
    now += PairThrottle::refill - 1s;
    EXPECT_FALSE(throttle.allows(guesser));
    now += 1s;
    EXPECT_TRUE(throttle.allows(guesser));
    // One refill gave back one attempt, so a single failure closes the address again.
    throttle.recordFailure(guesser);
    EXPECT_FALSE(throttle.allows(guesser));
    // A long pause gives back the whole burst, no more.
    now += PairThrottle::refill * 100;
    for (int i = 0; i < PairThrottle::burst; ++i) {
        ASSERT_TRUE(throttle.allows(guesser));
        throttle.recordFailure(guesser);
    }
    EXPECT_FALSE(throttle.allows(guesser));
}

TEST_F(ThrottleTest, OneGuessingAddressCannotUseUpACodeInItsLifetime) {
    // Guessing as fast as allowed for the five minutes of a code.
    int tried = 0;
    // Asks every 100 ms for 300 s, both ends included, which makes 3001 attempts. Only the allowed
    // ones count as tried.
    for (auto end = now + 300s; now <= end; now += 100ms) {
        if (!throttle.allows("10.0.0.9")) continue;
        throttle.recordFailure("10.0.0.9");
        ++tried;
    }
    EXPECT_LT(tried, 100);
}

// IPv4 written in its IPv6-mapped form shares the plain address's key. Other IPv6 addresses keep
// their first four groups, so changing the lower half gains no new allowance.
TEST(PairThrottleKey, AddressesCountAsTheirHostOrIPv6Block) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PairThrottle::addressKey(c.address), c.key) << c.address;
}

TEST_F(ThrottleTest, ForgetsAddressesBeyondItsBound) {
    for (std::size_t i = 0; i < PairThrottle::maxTrackedAddresses + 10; ++i) {
        const std::string a = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                              std::to_string(i % 256);
        throttle.recordFailure(a);
    }
    // Still answers, and the newest address is tracked.
    throttle.recordFailure("10.200.0.1");
    // Starts at 1 because the failure just above was the first of the burst.
    for (int i = 1; i < PairThrottle::burst; ++i) throttle.recordFailure("10.200.0.1");
    EXPECT_FALSE(throttle.allows("10.200.0.1"));
}

}  // namespace
