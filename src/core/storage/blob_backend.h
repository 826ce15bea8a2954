#pragma once
// Where the verified bytes of a blob end up. BlobStore keeps addressing,
// hashing and spooling; a backend only stores, reads, lists and removes
// objects under keys that mirror the folder layout:
//   users/{user_id}/blobs/{h[0..2]}/{h[2..4]}/{h}
// Keys reach a backend already validated. An object that exists is complete
// (each backend makes the store atomic), so its bytes hash to its name.
//
// Every call is made on the node loop; blocking work runs offloaded.
// A backend that cannot reach its store fails with BlobBackendUnavailable,
// whose reason a person may read; other failures pass unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/async.h"
#include "util/bytes.h"
#include "util/translation.h"

namespace vex {

class BlobFile;

// The store is unreachable or refused a request. The reason is text without
// secrets, for the status line: reason() in Russian, as logs show it, text()
// for a person in any language.
class BlobBackendUnavailable : public std::runtime_error, public WordedError {
public:
    explicit BlobBackendUnavailable(Text reason) : std::runtime_error(reason.russian()), _reason(std::move(reason)) {}
    std::string reason() const { return what(); }
    const Text& text() const { return _reason; }
    const Text& words() const override { return _reason; }

private:
    Text _reason;
};

// A blob's bytes read from a remote store. Calls block; one thread at a time.
class BlobReader {
public:
    virtual ~BlobReader() = default;
    virtual std::int64_t size() const = 0;
    // Up to len bytes at offset (0 at the end); throws BlobBackendUnavailable
    // when the store breaks off.
    virtual std::size_t readAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) = 0;
};

struct BlobObject {
    std::string key;
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the Unix epoch
};

// Walks every object of a backend, a page at a time.
class BlobLister {
public:
    virtual ~BlobLister() = default;
    // The next objects; nullopt once the walk is over. Keys come as stored,
    // including ones that are not blob addresses.
    virtual Task<std::optional<std::vector<BlobObject>>> next() = 0;
};

class BlobBackend {
public:
    virtual ~BlobBackend() = default;

    // "local" or "s3".
    virtual std::string kind() const = 0;

    // Stores the flushed spool file (whose SHA-256 is sha256Hex, checked) as
    // key. True when stored, false when the key already held the blob. The
    // spool file may be moved away; the caller removes what is left of it.
    // Returns only once the store has acknowledged the bytes.
    virtual Task<bool> storeSpool(std::string key, std::filesystem::path spool, std::int64_t size,
                                  std::string sha256Hex) = 0;
    // The same for bytes held in memory (a small upload), with a file name
    // the backend may stage them in (stage; its folder may not exist yet).
    // Nothing is left at stage afterwards, whatever the outcome. By default
    // the bytes are written and flushed to stage and stored by storeSpool.
    virtual Task<bool> storeBytes(std::string key, Bytes bytes, std::filesystem::path stage, std::string sha256Hex);
    virtual Task<bool> exists(std::string key) = 0;
    // The object opened for reading, or nullopt when there is none.
    virtual Task<std::optional<BlobFile>> open(std::string key) = 0;
    // True when an object was removed, false when there was none.
    virtual Task<bool> remove(std::string key) = 0;
    // Removes every object whose key begins with prefix (which ends in '/').
    virtual Task<void> removePrefix(std::string prefix) = 0;
    virtual std::unique_ptr<BlobLister> list() = 0;
    // The reason the store was unreachable at its last use, or nullopt when the last use went through.
    virtual std::optional<Text> problem() const { return std::nullopt; }
};

}  // namespace vex
