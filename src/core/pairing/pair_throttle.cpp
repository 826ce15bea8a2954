/*
 * Meters failed attempts with one token bucket per address key. No timer runs: _refilled() works
 * out the tokens earned since the bucket was last touched, whenever a caller asks. The caller is
 * expected to ask allows() first and to report a wrong code through recordFailure(); only the
 * latter spends a token. An address without a bucket counts as full.
 */
#include "pairing/pair_throttle.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace vex {

PairThrottle::PairThrottle(Clock clock) : _clock(std::move(clock)) {}

std::string PairThrottle::addressKey(const std::string& address) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) return address;
    if (parsed.is_v6()) {
        auto v6 = parsed.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        // Zeroing the last 8 of the 16 bytes leaves the 64-bit prefix, so hosts sharing it share a
        // bucket.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return parsed.to_string();
}

PairThrottle::Bucket& PairThrottle::_refilled(const std::string& key) {
    const auto now = _clock();
    auto it = _buckets.find(key);
    if (it == _buckets.end()) {
        if (_buckets.size() >= maxTrackedAddresses) {
            // Forget the addresses that are back to a full allowance; if none
            // is, forget an arbitrary one: the per-code limit still holds.
            std::erase_if(_buckets, [&](const auto& e) {
                return e.second.tokens + std::chrono::duration<double>(now - e.second.updated) / refill >= burst;
            });
            if (_buckets.size() >= maxTrackedAddresses) _buckets.erase(_buckets.begin());
        }
        it = _buckets.emplace(key, Bucket{double(burst), now}).first;
    }
    Bucket& b = it->second;
    // Fractions are kept: 7 seconds earn 7 / 5 = 1.4 tokens, and the cap stops a long pause from
    // earning more than the burst.
    const double gained = std::chrono::duration<double>(now - b.updated) / refill;
    b.tokens = std::min<double>(burst, b.tokens + gained);
    b.updated = now;
    return b;
}

bool PairThrottle::allows(const std::string& address) {
    const std::string key = addressKey(address);
    if (_buckets.find(key) == _buckets.end()) return true;  // never failed: nothing to track
    return _refilled(key).tokens >= 1.0;
}

void PairThrottle::recordFailure(const std::string& address) {
    Bucket& b = _refilled(addressKey(address));
    // The floor at zero keeps the wait for the next attempt at one refill period or less.
    b.tokens = std::max(0.0, b.tokens - 1.0);
}

}  // namespace vex
