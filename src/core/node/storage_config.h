#pragma once
#include <cstdint>
#include <string>

namespace vex {

// The start-up record of one node.
struct StorageConfig {
    std::string root;               // the storage folder
    std::uint16_t port = 7345;      // 0 asks for an ephemeral port
    std::string host = "0.0.0.0";   // all IPv4 interfaces
    std::string version = "0.0.1";  // reported by the health route
};

}  // namespace vex
