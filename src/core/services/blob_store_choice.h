#pragma once
// Choosing where the blobs live, one implementation for every front end
// (the settings screen's "Где хранить", --blob-store on the command line).
//
// The S3 secret key is handed in by the caller and goes only to the
// keychain (saveS3SecretKey); an empty one means the key saved there
// before. It is never logged and never part of the settings.
//
// Loop only (blocking work is offloaded).
#include <optional>
#include <string>

#include "services/preferences_store.h"
#include "storage/blob_backend_settings.h"
#include "util/async.h"

namespace vex {

// 3 to 63 lowercase letters, digits, dots and hyphens, starting and ending with a letter or digit.
bool isS3BucketName(const std::string& bucket);

// The settings tidied (no trailing '/' on the endpoint, a default region)
// and checked: ArgumentError (Russian) for a missing field, a bad bucket
// name or an endpoint that is not http(s)://host[:port]. Local ones pass.
BlobBackendSettings normalizedBlobBackend(BlobBackendSettings settings);

// secretKey, or when empty the one saved for root. ArgumentError when there is none.
Task<std::string> resolveS3SecretKey(std::string root, std::string secretKey);

// Whether the backend holds any blob. BlobBackendUnavailable when it cannot tell.
Task<bool> backendHoldsBlobs(BlobBackendSettings settings, std::string root);

// "Проверить подключение": for S3, writes, reads back and deletes one small
// object with these settings; nothing to do for the folder. Fails with the
// reason as a person reads it (BlobBackendUnavailable, ArgumentError).
Task<void> checkBlobStore(BlobBackendSettings settings, std::string secretKey, std::string root);

// The same check for a caller without a node loop, with the secret given
// (not empty). Blocks for as long as the store takes (seconds).
void checkBlobStoreNow(BlobBackendSettings settings, const std::string& secretKey);

// Stores the choice: the secret in the keychain, then the settings. True
// when a setting or the secret changed (a running node must be rebuilt). A
// switch to another store (kind, or endpoint and bucket) away from one that
// still holds blobs is refused with a StateError that points to
// migrate-blobs, and nothing changes; new keys, region or addressing for the
// same bucket are not a switch.
Task<bool> saveBlobStoreChoice(PreferencesStore& prefs, std::string root, BlobBackendSettings wanted,
                               std::string secretKey);

}  // namespace vex
