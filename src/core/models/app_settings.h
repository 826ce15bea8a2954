#pragma once
// The user's configuration of the node as one plain value. Where it is kept
// (settings.json) and how it is read and written is the settings file's
// business (services/settings_file.h); the rules that tie one field to
// another live here, so every front end applies them the same way.
#include <optional>
#include <string>

#include "util/product.h"
#include "util/translation.h"

namespace vex {

// Which backend holds the blobs. The S3 secret key is not part of it: it
// lives in the keychain (or, in the plaintext key mode, in a file beside the
// seed) and is loaded when a node is built.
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
    // "папка на этом компьютере" or "объектное хранилище S3: корзина B на E".
    Text describe() const {
        if (!isS3()) return translatable("папка на этом компьютере");
        return translatable("объектное хранилище S3: корзина %1 на %2", {bucket, endpoint});
    }
};

struct AppSettings {
    static constexpr int kDefaultPort = product::kDefaultPort;
    // The ports a user may choose for the storage server: no privileged port.
    static constexpr int kMinPort = 1024;
    static constexpr int kMaxPort = 65535;
    static constexpr bool isUsablePort(long long port) { return port >= kMinPort && port <= kMaxPort; }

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

    // Onboarded and a non-empty storage folder.
    bool isConfigured() const { return onboarded && allowedRoot && !allowedRoot->empty(); }

    // Turning open pairing on turns PIN pairing off (hash and salt stay).
    void setOpenPairing(bool enabled) {
        openPairing = enabled;
        if (enabled) pinEnabled = false;
    }
    // Keeps hash and salt, turns PIN pairing on and open pairing off.
    void setPairingPin(std::string hash, std::string salt) {
        pinHash = std::move(hash);
        pinSalt = std::move(salt);
        pinEnabled = true;
        openPairing = false;
    }

    bool operator==(const AppSettings&) const = default;
};

}  // namespace vex
