/*
 * Converts between the AppSettings value and the preferences file. Loading asks the store key by
 * key and fills gaps with defaults; saving and clearing each edit the JSON object inside one
 * update, so their changes reach the file together or not at all. A caller that wants to change
 * one setting loads the value, alters it and saves the whole.
 */
#include "services/settings_file.h"

#include <limits>

#include <boost/json/object.hpp>

#include "util/errors.h"

namespace vex {

namespace json = boost::json;

AppSettings loadSettings(const PreferencesStore& store) {
    AppSettings s;
    s.allowedRoot = store.getString(prefkeys::allowedRoot);
    // getInt returns 64 bits and the field is an int, so a value such as 3000000000 must be
    // refused before the cast could alter it. Whether the number can serve as a port is not
    // decided here.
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
    // Without the key the kind stays at its default. The S3 fields below are read whatever the
    // kind is, so details kept from an earlier bucket are in the value too.
    if (auto kind = store.getString(prefkeys::blobBackend)) s.blobBackend.kind = *kind;
    s.blobBackend.endpoint = store.getString(prefkeys::s3Endpoint).value_or("");
    s.blobBackend.region = store.getString(prefkeys::s3Region).value_or("us-east-1");
    s.blobBackend.bucket = store.getString(prefkeys::s3Bucket).value_or("");
    s.blobBackend.pathStyle = store.getBool(prefkeys::s3PathStyle).value_or(true);
    s.blobBackend.accessKeyId = store.getString(prefkeys::s3AccessKeyId).value_or("");
    return s;
}

void saveSettings(PreferencesStore& store, const AppSettings& s) {
    store.update([&](json::object& o) {
        // An empty optional erases its key instead of leaving the old value behind; otherwise a
        // removed hash would return with the next load.
        const auto setOptional = [&](const char* key, const std::optional<std::string>& value) {
            if (value)
                o[key] = *value;
            else
                o.erase(key);
        };
        setOptional(prefkeys::allowedRoot, s.allowedRoot);
        o[prefkeys::port] = s.port;
        o[prefkeys::onboarded] = s.onboarded;
        o[prefkeys::minimizeToTray] = s.minimizeToTray;
        setOptional(prefkeys::pinHash, s.pinHash);
        setOptional(prefkeys::pinSalt, s.pinSalt);
        o[prefkeys::pinEnabled] = s.pinEnabled;
        o[prefkeys::openPairing] = s.openPairing;
        o[prefkeys::localOnly] = s.localOnly;
        // For example, a new file saved with the local kind gets no backend key. After a switch to
        // S3 and back, the key exists and is set to the local kind, while the S3 fields stay as
        // last saved.
        const BlobBackendSettings& b = s.blobBackend;
        if (b.isS3()) {
            o[prefkeys::s3Endpoint] = b.endpoint;
            o[prefkeys::s3Region] = b.region;
            o[prefkeys::s3Bucket] = b.bucket;
            o[prefkeys::s3PathStyle] = b.pathStyle;
            o[prefkeys::s3AccessKeyId] = b.accessKeyId;
        }
        // A file without the key means the folder (older files keep meaning it).
        if (b.isS3() || o.contains(prefkeys::blobBackend)) o[prefkeys::blobBackend] = b.kind;
    });
}

void clearSettings(PreferencesStore& store) {
    // Keys outside this list survive, and if none of the listed ones is present, update finds no
    // difference and writes nothing.
    store.update([](json::object& o) {
        for (const char* key : {prefkeys::allowedRoot, prefkeys::port, prefkeys::onboarded, prefkeys::minimizeToTray,
                                prefkeys::pinHash, prefkeys::pinSalt, prefkeys::pinEnabled, prefkeys::openPairing,
                                prefkeys::localOnly, prefkeys::blobBackend, prefkeys::s3Endpoint, prefkeys::s3Region,
                                prefkeys::s3Bucket, prefkeys::s3PathStyle, prefkeys::s3AccessKeyId}) {
            o.erase(key);
        }
    });
}

}  // namespace vex
