#pragma once
// Building the blob backend that the settings name, and keeping the S3
// secret key that the settings leave out.
#include <memory>
#include <optional>
#include <string>

#include "models/app_settings.h"
#include "storage/blob_backend.h"
#include "util/async.h"

namespace vex {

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
