#pragma once
// Which backend holds the blobs, as the settings keep it. The S3 secret key
// is not part of it: it lives in the keychain (or, in the plaintext key
// mode, in a file beside the seed) and is loaded when a node is built.
#include <memory>
#include <optional>
#include <string>

#include "storage/blob_backend.h"
#include "util/async.h"

namespace vex {

struct BlobBackendSettings {
    static constexpr const char* kLocal = "local";
    static constexpr const char* kS3 = "s3";

    std::string kind = kLocal;  // "local" or "s3"
    std::string endpoint;       // http(s)://host[:port]
    std::string region = "us-east-1";
    std::string bucket;
    bool pathStyle = true;
    std::string accessKeyId;

    bool isS3() const { return kind == kS3; }
    bool operator==(const BlobBackendSettings&) const = default;
    // "папка на этом компьютере" or "S3: bucket at host".
    std::string describe() const;
};

// The backend for the settings: the folder backend under rootAbs, or an S3
// bucket with the given secret. ArgumentError for incomplete S3 settings.
std::shared_ptr<BlobBackend> makeBlobBackend(const BlobBackendSettings& settings, const std::string& rootAbs,
                                             const std::string& secretKey);

// The S3 secret key: the keychain item "ryx.s3_secret_key", or in the
// plaintext key mode the file s3-secret-key (mode 0600) in the storage folder.
// Never logged. Loop only (the keychain call is offloaded).
Task<std::optional<std::string>> loadS3SecretKey(std::string root);
Task<void> saveS3SecretKey(std::string root, std::string secret);

}  // namespace vex
