/*
 * Maps the settings to keys of the preferences store, one store call per key. Reading builds a
 * fresh snapshot in which a missing key falls back to its default, while the writing functions
 * touch just the keys they are concerned with. Since the store replaces its file once per call, a
 * function that writes several keys relies on their order: a flag that depends on other values is
 * written after them.
 */
#include "services/app_settings.h"

#include <limits>

#include "util/errors.h"

namespace vex {

AppSettings AppSettings::load(const PreferencesStore& store) {
    AppSettings s;
    s.allowedRoot = store.getString(prefkeys::allowedRoot);
    // The store hands out 64-bit integers, so the value is checked before it is narrowed:
    // 3000000000 exceeds the largest 32-bit int, 2147483647, and gives FormatError, while 70000
    // passes here, as this is no check for a usable port.
    if (auto port = store.getInt(prefkeys::port)) {
        if (*port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max()) {
            throw FormatError("preference \"port\" is out of range");
        }
        s.port = static_cast<int>(*port);
    }
    s.onboarded = store.getBool(prefkeys::onboarded).value_or(false);
    s.minimizeToTray = store.getBool(prefkeys::minimizeToTray).value_or(true);
    s.pinHash = store.getString(prefkeys::pinHash);
    s.pinSalt = store.getString(prefkeys::pinSalt);
    s.pinEnabled = store.getBool(prefkeys::pinEnabled).value_or(false);
    s.openPairing = store.getBool(prefkeys::openPairing).value_or(false);
    s.localOnly = store.getBool(prefkeys::localOnly).value_or(true);
    // A missing key leaves the kind that BlobBackendSettings starts with.
    if (auto kind = store.getString(prefkeys::blobBackend)) s.blobBackend.kind = *kind;
    s.blobBackend.endpoint = store.getString(prefkeys::s3Endpoint).value_or("");
    s.blobBackend.region = store.getString(prefkeys::s3Region).value_or("us-east-1");
    s.blobBackend.bucket = store.getString(prefkeys::s3Bucket).value_or("");
    s.blobBackend.pathStyle = store.getBool(prefkeys::s3PathStyle).value_or(true);
    s.blobBackend.accessKeyId = store.getString(prefkeys::s3AccessKeyId).value_or("");
    return s;
}

void AppSettings::save(PreferencesStore& store, const std::string& folder, bool localOnly, int port) {
    store.setString(prefkeys::allowedRoot, folder);
    store.setInt(prefkeys::port, port);
    store.setBool(prefkeys::onboarded, true);
    store.setBool(prefkeys::localOnly, localOnly);
}

void AppSettings::updatePort(PreferencesStore& store, int port) { store.setInt(prefkeys::port, port); }

void AppSettings::setMinimizeToTray(PreferencesStore& store, bool value) {
    store.setBool(prefkeys::minimizeToTray, value);
}

void AppSettings::setOpenPairing(PreferencesStore& store, bool enabled) {
    store.setBool(prefkeys::openPairing, enabled);
    // Turning open pairing off leaves the PIN flag as it is, so PIN pairing does not come back by
    // itself.
    if (enabled) store.setBool(prefkeys::pinEnabled, false);
}

void AppSettings::setPairingPin(PreferencesStore& store, const std::string& hash, const std::string& salt) {
    store.setString(prefkeys::pinHash, hash);
    store.setString(prefkeys::pinSalt, salt);
    // Set after hash and salt, so that this call does not turn PIN pairing on before both are
    // stored.
    store.setBool(prefkeys::pinEnabled, true);
    store.setBool(prefkeys::openPairing, false);
}

void AppSettings::disablePairingPin(PreferencesStore& store) { store.setBool(prefkeys::pinEnabled, false); }

void AppSettings::setLocalOnly(PreferencesStore& store, bool value) { store.setBool(prefkeys::localOnly, value); }

void AppSettings::setBlobBackend(PreferencesStore& store, const BlobBackendSettings& backend) {
    // For the local kind the stored S3 keys are left untouched, ready for a later switch back.
    if (backend.isS3()) {
        store.setString(prefkeys::s3Endpoint, backend.endpoint);
        store.setString(prefkeys::s3Region, backend.region);
        store.setString(prefkeys::s3Bucket, backend.bucket);
        store.setBool(prefkeys::s3PathStyle, backend.pathStyle);
        store.setString(prefkeys::s3AccessKeyId, backend.accessKeyId);
    }
    // Last: the S3 fields are complete before the node is told to use them.
    store.setString(prefkeys::blobBackend, backend.kind);
}

void AppSettings::clear(PreferencesStore& store) {
    // Up to fifteen separate replacements of the file; a key that is absent costs a read but no
    // write.
    for (const char* key : {prefkeys::allowedRoot, prefkeys::port, prefkeys::onboarded, prefkeys::minimizeToTray,
                            prefkeys::pinHash, prefkeys::pinSalt, prefkeys::pinEnabled, prefkeys::openPairing,
                            prefkeys::localOnly, prefkeys::blobBackend, prefkeys::s3Endpoint, prefkeys::s3Region,
                            prefkeys::s3Bucket, prefkeys::s3PathStyle, prefkeys::s3AccessKeyId}) {
        store.remove(key);
    }
}

}  // namespace vex
