/*
 * Keeps two 32-byte secrets, the meta database key and the storage seed, as base64 text in the
 * user's keychain. In insecure mode the seed lives in a plaintext JSON file under the root
 * instead, and there is no database key. The load and store methods ask insecureMode which of the
 * two applies, then reach the keychain through readSecureValue and writeSecureValue, which run the
 * blocking call on the offload pool and share one process-wide cache. In keychain mode a seed file
 * found under the root is moved into the keychain and then deleted, provided it does not
 * contradict a seed already there.
 */
#include "storage/secure_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

// Existing installations are found by these names; changing one would make the stored value look
// absent and a new secret would be generated.
constexpr const char* kMetaDbKeyItem = "ryx.meta_db_key";
constexpr const char* kStorageSeedItem = "ryx.storage_seed";
constexpr const char* kLegacySeedLabel = "legacy storage seed";
constexpr const char* kLegacyFileName = "keys.json";
constexpr std::uintmax_t kLegacyFileMaxBytes = 4096;

// "Invalid" is for something that is not a regular file or is too large; "corrupt" is for a file
// that cannot be opened or read, or whose content is not the expected JSON.
constexpr const char* kFileInvalid = "legacy storage identity file is invalid";
constexpr const char* kFileCorrupt = "legacy storage identity file is corrupt";

// Process-wide: the keychain, whether the platform bridge is set up, and the
// value cache. Touched only on the node loop.
struct StoreState {
    // Created on first use by currentKeychain unless setKeychain installed one before.
    std::shared_ptr<Keychain> keychain;
    bool ready = false;
    // An entry holding nullopt means the item was looked up and not found, so absence is
    // remembered too, until a write replaces it.
    std::map<std::string, std::optional<std::string>> cache;
};

StoreState& state() {
    static StoreState s;
    return s;
}

std::shared_ptr<Keychain> currentKeychain() {
    auto& s = state();
    if (!s.keychain) s.keychain = makeSecretServiceKeychain();
    return s.keychain;
}

// An unset variable gives nullopt, which compares unequal to any text, so callers can test for a
// value directly. The view points into the environment and must not outlive a change to that
// variable.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// Anything at the path counts, a dangling link included: it is refused when
// read rather than silently replaced.
bool present(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    // Tested before ec, because a missing path may set ec as well and is an ordinary answer here,
    // not an error.
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) throw fs::filesystem_error("stat", path, ec);
    return true;
}

Bytes seedOf(const crypto::Ed25519KeyPair& kp) {
    auto s = kp.seed();
    return Bytes(s.begin(), s.end());
}

// The file's text, or absent when it is not (or no longer) a regular file of at
// most the allowed size. Opened non-blocking and checked again on the open
// descriptor, so a file swapped after the first check is refused too.
std::optional<std::string> readSmallRegularFile(const fs::path& file) {
    // Without O_NONBLOCK, opening a FIFO would hang until some process opened it for writing.
    files::OwnedFd f{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) throw fs::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw fs::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kLegacyFileMaxBytes) return std::nullopt;
    std::string text;
    // One byte more than the limit, so a file that grew to 4097 bytes after fstat shows up as too
    // large instead of being cut off unnoticed.
    char buf[kLegacyFileMaxBytes + 1];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            throw fs::filesystem_error("read", file, std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kLegacyFileMaxBytes) return std::nullopt;
    }
    return text;
}

}  // namespace

// Answers from the cache when the name was looked up or written before, otherwise asks the
// keychain off the loop. The name is taken by value because the coroutine outlives the caller's
// expression. If the keychain throws, nothing is cached and the next call tries again.
Task<std::optional<std::string>> readSecureValue(std::string name) {
    auto& cache = state().cache;
    auto cached = cache.find(name);
    if (cached != cache.end()) co_return cached->second;
    auto keychain = currentKeychain();
    // Offloaded functions are named first and return a value: GCC 12 destroys
    // a closure temporary inside a co_await expression twice, and likewise
    // offload's function when its result is void.
    auto read = [keychain, name] { return keychain->read(name); };
    auto value = co_await offload(std::move(read));
    // A write that completed meanwhile is newer than this read: keep it.
    auto entry = cache.emplace(name, std::move(value)).first;
    co_return entry->second;
}

// The cache changes only after the keychain has accepted the value, so a write that throws leaves
// the previous entry in place. The lambda holds its own copies, which is why value can still be
// moved into the cache afterwards.
Task<void> writeSecureValue(std::string name, std::string value) {
    auto keychain = currentKeychain();
    auto write = [keychain, name, value] {
        keychain->write(name, value);
        return true;
    };
    co_await offload(std::move(write));
    state().cache[name] = std::move(value);
}

// Makes sure a keychain object exists, once per process; it reads no item.
Task<void> ensureSecureStorageReady() {
    auto& s = state();
    if (!s.ready) {
        currentKeychain();
        s.ready = true;
    }
    co_return;
}

// Request "1" without the exact acknowledgement throws; with it the answer is true. An
// acknowledgement without a request counts for nothing. With no request, only the harness variable
// set to "true" turns the mode on.
bool SecureKeyStore::insecureMode() {
    const bool requested = env("RYX_INSECURE_KEYS") == "1";
    const bool acknowledged =
        requested && env("RYX_ALLOW_INSECURE_KEY_STORAGE") == "OK_TO_STORE_KEYS_UNGUARDED";
    // Checked before the harness variable, so a half-configured deployment fails even under tests.
    if (requested && !acknowledged)
        throw StateError("insecure key storage requires an explicit plaintext acknowledgement");
    if (env(testHarnessVariable) == "true") return true;
    return acknowledged;
}

Task<void> SecureKeyStore::ensureInitialized() {
    if (!insecureMode()) co_await ensureSecureStorageReady();
}

// Returns nullopt in insecure mode, which means no key at all. A stored item that does not decode
// throws; it is never overwritten with a fresh key.
Task<std::optional<Bytes>> SecureKeyStore::loadOrCreateMetaDbKey() {
    if (insecureMode()) co_return std::nullopt;
    co_await ensureInitialized();
    auto stored = co_await readSecureValue(kMetaDbKeyItem);
    if (stored) co_return _decodeKey(*stored, kMetaDbKeyItem);

    Bytes key = crypto::randomBytes(32);
    const std::string text = base64Encode(key);
    co_await writeSecureValue(kMetaDbKeyItem, text);
    auto back = co_await readSecureValue(kMetaDbKeyItem);
    if (back && _constantTimeEquals(_decodeKey(*back, kMetaDbKeyItem), key)) co_return key;
    throw StateError("failed to persist meta database key");
}

// Sources in order of precedence: the keychain item, the legacy file, a newly generated seed. In
// insecure mode only the file counts, and it is created when missing.
Task<Bytes> SecureKeyStore::loadOrCreateStorageSeed(std::string root) {
    if (insecureMode()) {
        const fs::path rootPath(root);
        co_return co_await _loadOrCreateSeedFile(rootPath);
    }
    co_await ensureInitialized();
    auto stored = co_await readSecureValue(kStorageSeedItem);
    const fs::path legacy = fs::path(root) / kLegacyFileName;

    if (stored) {
        Bytes seed = _decodeKey(*stored, kStorageSeedItem);
        // Also finishes a migration that stopped between writing the keychain and deleting the
        // file: both then hold the same seed and the file goes. A different seed throws before
        // anything is returned.
        _removeLegacySeedFile(legacy, seed);
        co_return seed;
    }

    if (present(legacy)) {
        Bytes seed = _readSeedFile(legacy);
        const std::string text = base64Encode(seed);
        co_await writeSecureValue(kStorageSeedItem, text);
        auto back = co_await readSecureValue(kStorageSeedItem);
        if (back && _constantTimeEquals(_decodeKey(*back, kStorageSeedItem), seed)) {
            // Deleted last: if the keychain write throws, the file is still there and the next
            // call migrates it again.
            fs::remove(legacy);
            co_return seed;
        }
        throw StateError("failed to migrate storage identity into keystore");
    }

    Bytes seed = seedOf(crypto::ed25519Generate());
    const std::string text = base64Encode(seed);
    co_await writeSecureValue(kStorageSeedItem, text);
    auto back = co_await readSecureValue(kStorageSeedItem);
    if (back && _constantTimeEquals(_decodeKey(*back, kStorageSeedItem), seed)) co_return seed;
    throw StateError("failed to persist storage identity");
}

// Calls already offloaded hold their own shared_ptr and finish on the old keychain. Passing null
// makes the next currentKeychain create the Secret Service one.
void SecureKeyStore::setKeychain(std::shared_ptr<Keychain> keychain) { state().keychain = std::move(keychain); }

// Afterwards the next read of a name goes to the keychain again; setKeychain alone leaves cached
// answers as they are.
void SecureKeyStore::resetCacheForTests() { state().cache.clear(); }

// Accepts only canonical base64 of exactly 32 bytes, which is 44 characters. The error carries the
// label, never the text.
Bytes SecureKeyStore::_decodeKey(const std::string& text, const std::string& label) {
    auto bytes = base64DecodeCanonical(text);
    if (!bytes || bytes->size() != 32) throw StateError(label + " is corrupt");
    return std::move(*bytes);
}

bool SecureKeyStore::_constantTimeEquals(ByteView a, ByteView b) { return crypto::constantTimeEquals(a, b); }

Bytes SecureKeyStore::_readSeedFile(const fs::path& file) {
    std::error_code ec;
    // Follows links: a link to a regular file is accepted, while a dangling one, which present
    // reports as existing, ends here as invalid.
    auto st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) throw StateError(kFileInvalid);
    auto size = fs::file_size(file, ec);
    if (ec || size > kLegacyFileMaxBytes) throw StateError(kFileInvalid);

    std::optional<std::string> text;
    try {
        text = readSmallRegularFile(file);
    } catch (const fs::filesystem_error&) {
        throw StateError(kFileCorrupt);
    }
    if (!text) throw StateError(kFileInvalid);

    try {
        // Strict JSON; strings must be valid UTF-8.
        boost::json::value doc = boost::json::parse(*text);
        const auto* object = doc.if_object();
        if (!object) throw StateError(kFileCorrupt);
        // Only "seed" is read; the "public" member that _writeSeedFile adds is ignored.
        const auto* seed = object->if_contains("seed");
        if (!seed || !seed->is_string()) throw StateError(kFileCorrupt);
        return _decodeKey(std::string(seed->get_string()), kLegacySeedLabel);
    } catch (const StateError&) {
        // Keeps the message already chosen, such as the one _decodeKey builds from
        // kLegacySeedLabel; other exceptions, JSON syntax errors among them, become the general
        // corrupt message.
        throw;
    } catch (const std::exception&) {
        throw StateError(kFileCorrupt);
    }
}

// Deletes the file only once its seed is known to equal the keychain's. An unreadable or malformed
// file throws as well and stays on disk, since it might hold a different identity.
void SecureKeyStore::_removeLegacySeedFile(const fs::path& file, ByteView keychainSeed) {
    if (!present(file)) return;
    Bytes fileSeed = _readSeedFile(file);
    if (!_constantTimeEquals(fileSeed, keychainSeed)) throw StateError("conflicting storage identities found");
    fs::remove(file);
}

Task<Bytes> SecureKeyStore::_loadOrCreateSeedFile(fs::path root) {
    const fs::path file = root / kLegacyFileName;
    // An existing file that cannot be read throws and is not replaced, so a damaged identity is
    // never silently exchanged for a new one.
    if (present(file)) co_return _readSeedFile(file);
    Bytes seed = seedOf(crypto::ed25519Generate());
    co_await _writeSeedFile(root, seed);
    co_return seed;
}

Task<void> SecureKeyStore::_writeSeedFile(fs::path root, Bytes seed) {
    const fs::path file = root / kLegacyFileName;
    // The public key is derived from the seed here, so the two members of the file belong
    // together.
    auto keyPair = crypto::ed25519FromSeed(seed);
    boost::json::object doc;
    doc["seed"] = base64Encode(seed);
    doc["public"] = base64Encode(keyPair.publicKey);
    std::string text = boost::json::serialize(doc);

    auto create = [root, file, text] {
        // An empty root means the current directory, and create_directories reports an error for
        // an empty path.
        if (!root.empty()) fs::create_directories(root);
        // The file is owner-only from its first byte: a leftover temporary is
        // removed first because an existing file would keep its old mode.
        fs::path tmp = file;
        tmp += ".tmp";
        fs::remove(tmp);
        files::writeFileSynced(tmp, asBytes(text), 0600);
        // Exactly 600 even under an unusual umask; file systems without modes may refuse, which is harmless.
        std::error_code ignored;
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
        // The content is synced before this point and the temporary sits in the same directory, so
        // a reader sees either the old file or the complete new one.
        fs::rename(tmp, file);
        // The rename is a change to the directory, which needs its own sync to survive a power
        // loss.
        files::fsyncDirectory(root);
        return true;
    };
    co_await offload(std::move(create));
}

// The lookup without side effects: unlike loadOrCreateMetaDbKey it generates nothing when the item
// is absent.
Task<std::optional<Bytes>> SecureKeyStore::storedMetaDbKey() {
    if (insecureMode()) co_return std::nullopt;
    co_await ensureInitialized();
    auto stored = co_await readSecureValue(kMetaDbKeyItem);
    if (!stored) co_return std::nullopt;
    co_return _decodeKey(*stored, kMetaDbKeyItem);
}

// Looks in the keychain first and then in the file, or only in the file in insecure mode. Nothing
// is created, migrated or deleted, and when the keychain has a seed the file is not compared with
// it.
Task<std::optional<Bytes>> SecureKeyStore::storedStorageSeed(std::string root) {
    const fs::path legacy = fs::path(root) / kLegacyFileName;
    if (!insecureMode()) {
        co_await ensureInitialized();
        if (auto stored = co_await readSecureValue(kStorageSeedItem)) co_return _decodeKey(*stored, kStorageSeedItem);
    }
    if (present(legacy)) co_return _readSeedFile(legacy);
    co_return std::nullopt;
}

// The key must be 32 bytes, because _decodeKey refuses other lengths when it is read back.
// Insecure mode throws, as there is nowhere to keep the key.
Task<void> SecureKeyStore::storeMetaDbKey(Bytes key) {
    if (insecureMode()) throw StateError("the plaintext key mode keeps no database key");
    co_await ensureInitialized();
    co_await writeSecureValue(kMetaDbKeyItem, base64Encode(key));
    auto back = co_await readSecureValue(kMetaDbKeyItem);
    if (!back || !_constantTimeEquals(_decodeKey(*back, kMetaDbKeyItem), key))
        throw StateError("failed to persist meta database key");
}

// Replaces whatever seed was stored before. In keychain mode a legacy file under root is left
// alone; loadOrCreateStorageSeed compares it with the new seed later and throws if they differ.
Task<void> SecureKeyStore::storeStorageSeed(std::string root, Bytes seed) {
    if (insecureMode()) {
        co_await _writeSeedFile(fs::path(root), std::move(seed));
        co_return;
    }
    co_await ensureInitialized();
    co_await writeSecureValue(kStorageSeedItem, base64Encode(seed));
    auto back = co_await readSecureValue(kStorageSeedItem);
    if (!back || !_constantTimeEquals(_decodeKey(*back, kStorageSeedItem), seed))
        throw StateError("failed to persist storage identity");
}

}  // namespace vex
