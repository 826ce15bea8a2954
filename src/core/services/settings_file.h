#pragma once
// Where the user's configuration is kept: the keys of settings.json and the
// AppSettings value they hold. Every call reads or writes the store at once;
// store errors (FormatError for a damaged file, filesystem errors) reach the
// caller, and a damaged file is never overwritten. Any thread, one store at
// a time.
#include "models/app_settings.h"
#include "services/preferences_store.h"

namespace vex {

namespace prefkeys {
inline constexpr const char* allowedRoot = "allowed_root";
inline constexpr const char* port = "port";
inline constexpr const char* onboarded = "onboarded";
inline constexpr const char* minimizeToTray = "minimize_to_tray";
inline constexpr const char* pinHash = "pairing_pin_hash";
inline constexpr const char* pinSalt = "pairing_pin_salt";
inline constexpr const char* pinEnabled = "pairing_pin_enabled";
inline constexpr const char* openPairing = "open_pairing_enabled";
inline constexpr const char* localOnly = "local_network_only";
// Where the blobs live; missing keys mean the storage folder (older files).
inline constexpr const char* blobBackend = "blob_backend";
inline constexpr const char* s3Endpoint = "s3_endpoint";
inline constexpr const char* s3Region = "s3_region";
inline constexpr const char* s3Bucket = "s3_bucket";
inline constexpr const char* s3PathStyle = "s3_path_style";
inline constexpr const char* s3AccessKeyId = "s3_access_key_id";
}  // namespace prefkeys

// Each field from its key, or its default when the key is missing.
// FormatError for a damaged file or a key of the wrong type.
AppSettings loadSettings(const PreferencesStore& store);

// Writes the whole value in one atomic replacement of the file: a crash
// leaves the old settings or the new ones, never a mix. A missing folder,
// PIN hash or salt removes its key; the S3 keys are written only when the
// blobs live in S3 (switching back to the folder keeps the bucket's
// details for later), and the backend's key only once it was ever set. Keys
// that are not settings are kept.
void saveSettings(PreferencesStore& store, const AppSettings& settings);

// Removes every settings key in one write: the store is back to the defaults.
void clearSettings(PreferencesStore& store);

}  // namespace vex
