#pragma once
// What the storage server has answered since the node started, for the
// node's monitoring figures: requests by route and status, and the body
// bytes that came in and went out (headers are not counted). A plain value.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vex {

struct ServerTraffic {
    std::map<std::pair<std::string, unsigned>, std::uint64_t> requests;  // (route, status) → answered
    std::uint64_t bodyBytesIn = 0;
    std::uint64_t bodyBytesOut = 0;
};

// One run of the blob collection: when it ended, how many rows it collected,
// and whether it failed part-way.
struct CollectionRun {
    std::int64_t finishedAt = 0;  // seconds since the epoch
    std::int64_t collected = 0;
    bool failed = false;
};

}  // namespace vex
