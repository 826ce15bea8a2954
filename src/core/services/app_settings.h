#pragma once
// The user's configuration of the node, as a snapshot of the preferences
// store. load reads a new snapshot; the writing operations change only the
// store (one key after the other, each write complete before the next) and
// never a snapshot, so a caller loads again after writing. Store errors reach
// the caller; an interrupted sequence leaves the keys written so far.
#include <optional>
#include <string>

#include "services/preferences_store.h"
#include "storage/blob_backend_settings.h"
#include "util/product.h"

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

struct AppSettings {
    static constexpr int kDefaultPort = product::kDefaultPort;

    std::optional<std::string> allowedRoot;  // absolute path of the storage folder
    int port = kDefaultPort;
    bool onboarded = false;          // the setup wizard was completed
    bool minimizeToTray = true;      // closing the window hides it to the tray
    std::optional<std::string> pinHash;
    std::optional<std::string> pinSalt;
    bool pinEnabled = false;         // PIN pairing on; hash and salt may outlive it
    bool openPairing = false;        // any valid pairing code pairs without proof
    bool localOnly = true;           // no relay, no discovery registration
    BlobBackendSettings blobBackend;  // the storage folder unless set

    // All defaults: no folder, no PIN.
    static AppSettings defaults() { return AppSettings{}; }

    // Each field from its key, or its default when the key is missing.
    // FormatError for a damaged file or a key of the wrong type.
    static AppSettings load(const PreferencesStore& store);

    // Onboarded and a non-empty storage folder.
    bool isConfigured() const { return onboarded && allowedRoot && !allowedRoot->empty(); }

    // Writes allowed_root, port, onboarded = true, local_network_only.
    static void save(PreferencesStore& store, const std::string& folder, bool localOnly, int port);
    // No range check here: the storage service checks the port.
    static void updatePort(PreferencesStore& store, int port);
    static void setMinimizeToTray(PreferencesStore& store, bool value);
    // Turning open pairing on turns PIN pairing off (hash and salt stay).
    static void setOpenPairing(PreferencesStore& store, bool enabled);
    // Stores hash and salt, turns PIN pairing on and open pairing off.
    static void setPairingPin(PreferencesStore& store, const std::string& hash, const std::string& salt);
    // Hash and salt stay stored.
    static void disablePairingPin(PreferencesStore& store);
    static void setLocalOnly(PreferencesStore& store, bool value);
    // Writes the backend keys (the S3 ones only for "s3"; no secret here).
    static void setBlobBackend(PreferencesStore& store, const BlobBackendSettings& backend);
    // Removes all keys: the store is back to the defaults.
    static void clear(PreferencesStore& store);
};

}  // namespace vex
