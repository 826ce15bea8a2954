#pragma once
// The node's figures for a monitoring system, at GET /metrics in the
// Prometheus text format (version 0.0.4): what the "view" command reports
// (blobs and bytes per device, reachability, pairing requests waiting, the
// storage server's requests and bytes, the last collection run), what
// the web listener counted itself (requests by route and status, bytes in and
// out), and what the node's events told it (blobs stored since the start).
//
// Read with the page's session or with a read-only token from
// `vex-storage-node web-token`; only the token's SHA-256 is kept (in the
// settings file), and a new token replaces the old one.
//
// Threading: the node loop only; metricsText is pure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

namespace vex {

struct WebCounters {
    std::map<std::pair<std::string, unsigned>, std::uint64_t> requests;  // (route, status) → count
    std::uint64_t bytesIn = 0;   // request bytes the listener read (headers and bodies)
    std::uint64_t bytesOut = 0;  // answer bytes it wrote, event streams included
    std::uint64_t blobsStored = 0;       // BlobStored events since the start
    std::uint64_t blobBytesStored = 0;   // their sizes
};

// view: the "view" command's result.
std::string metricsText(const boost::json::object& view, const WebCounters& counters);

// The hex SHA-256 of a token, as kept; and whether a presented token matches
// the kept digest (constant time).
std::string metricsTokenDigest(const std::string& token);
bool metricsTokenMatches(const std::optional<std::string>& keptDigest, const std::string& presented);

}  // namespace vex
