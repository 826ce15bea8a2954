#pragma once
// Pairing attempts with a wrong code, per source address. Each address may fail
// `burst` times at once and then once per `refill`; beyond that its attempts
// are refused before they reach the pairing manager (the endpoint answers
// them like a PIN lock: 429, no audit row). A phone on another address is
// not affected. IPv6 addresses count per /64, the block one host can pick
// its addresses from; IPv4-mapped IPv6 addresses count as the IPv4 address.
//
// With the defaults one address spends at most 5 + 300 / 5 = 65 wrong
// guesses in a code's five minutes, fewer than the 100 that withdraw a code
// (PairingManager), so a single guessing address cannot use up the code
// that the owner shows to a phone. Node loop only; memory is bounded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace vex {

class PairThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int burst = 5;
    static constexpr std::chrono::seconds refill{5};
    static constexpr std::size_t maxTrackedAddresses = 4096;

    explicit PairThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The key an address counts under (see above); the text of any other
    // string unchanged.
    static std::string addressKey(const std::string& address);
    // Whether an attempt from this address may be tried now.
    bool allows(const std::string& address);
    // A wrong (unknown, used or expired) code from this address.
    void recordFailure(const std::string& address);

private:
    struct Bucket {
        double tokens = burst;
        std::chrono::steady_clock::time_point updated;
    };
    Bucket& _refilled(const std::string& key);

    Clock _clock;
    std::unordered_map<std::string, Bucket> _buckets;
};

}  // namespace vex
