#pragma once
#include <cstdint>
#include <string>

#include "storage/blob_backend_settings.h"
#include "util/product.h"

namespace vex {

// The start-up record of one node.
struct StorageConfig {
    std::string root;                            // the storage folder
    std::uint16_t port = product::kDefaultPort;  // 0 asks for an ephemeral port
    std::string host = "0.0.0.0";                // all IPv4 interfaces
    std::string version = product::kVersion;     // reported by the health route
    BlobBackendSettings blobBackend;             // where the blobs live (the folder by default)
};

}  // namespace vex
