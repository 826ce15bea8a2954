#pragma once
// The node's two long-lived secrets in the OS keychain: the metadata database
// key ("ryx.meta_db_key") and the identity seed ("ryx.storage_seed"), each the
// canonical base64 of 32 bytes. Migrates a legacy keys.json into the keychain.
// The plaintext mode (seed in keys.json, no database key) must be switched on
// explicitly through the environment. Values are cached for the whole process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "storage/keychain.h"
#include "util/async.h"
#include "util/bytes.h"

namespace vex {

// Keychain access through the process-wide value cache (absence is cached
// too). Keychain calls run offloaded; the cache is touched only on the loop.
Task<std::optional<std::string>> readSecureValue(std::string name);
// Caches the value only once the keychain write has succeeded.
Task<void> writeSecureValue(std::string name, std::string value);
// First call installs the Secret Service keychain unless one was set; later calls do nothing.
Task<void> ensureSecureStorageReady();

class SecureKeyStore {
public:
    // The test-harness variable: "true" switches plaintext mode on.
    static constexpr const char* testHarnessVariable = "VEX_STORAGE_TEST";

    // Evaluated from the environment on every call; throws the acknowledgement StateError.
    static bool insecureMode();
    static Task<void> ensureInitialized();
    static Task<std::optional<Bytes>> loadOrCreateMetaDbKey();
    static Task<Bytes> loadOrCreateStorageSeed(std::string root);

    // What is stored now, creating nothing: the database key (absent when
    // missing, and always in the plaintext mode) and the identity seed (the
    // keychain's, else a legacy keys.json's; keys.json's in the plaintext
    // mode). A stored value's corruption error passes on.
    static Task<std::optional<Bytes>> storedMetaDbKey();
    static Task<std::optional<Bytes>> storedStorageSeed(std::string root);
    // Store a known value over whatever is there and read it back ("failed to
    // persist ..." when it does not come back). The seed goes to keys.json in
    // the plaintext mode (mode 0600, replaced atomically); the database key
    // has no place there (StateError).
    static Task<void> storeMetaDbKey(Bytes key);
    static Task<void> storeStorageSeed(std::string root, Bytes seed);

    // The keychain behind the store (default: Secret Service). Tests install a memory keychain.
    static void setKeychain(std::shared_ptr<Keychain> keychain);
    // Forgets cached values (tests only: the cache is process-wide by design).
    static void resetCacheForTests();

private:
    friend class SecureKeyStoreTestAccess;  // the keys.json fuzzer
    static Bytes _decodeKey(const std::string& text, const std::string& label);
    static bool _constantTimeEquals(ByteView a, ByteView b);
    static Bytes _readSeedFile(const std::filesystem::path& file);
    static void _removeLegacySeedFile(const std::filesystem::path& file, ByteView keychainSeed);
    static Task<Bytes> _loadOrCreateSeedFile(std::filesystem::path root);
    static Task<void> _writeSeedFile(std::filesystem::path root, Bytes seed);
};

}  // namespace vex
