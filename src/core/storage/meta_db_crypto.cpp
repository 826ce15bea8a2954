#include "storage/meta_db_crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[4] = {'R', 'Y', 'X', '1'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;  // magic + version
constexpr std::size_t kZeroChunk = 65536;
constexpr std::size_t kFirstBlock = 4096;

fs::path withSuffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

}  // namespace

fs::path MetaDbCrypto::dbPath(const fs::path& root) { return root / "meta.db"; }

fs::path MetaDbCrypto::encryptedPath(const fs::path& plainPath) { return withSuffix(plainPath, ".enc"); }

Bytes MetaDbCrypto::_encryptBytes(ByteView plaintext, ByteView key) {
    const Bytes nonce = crypto::randomBytes(kNonceSize);
    std::array<std::uint8_t, kTagSize> tag{};
    const Bytes ciphertext = crypto::aesGcmEncrypt(key, nonce, plaintext, tag);
    Bytes out(kHeaderSize + kNonceSize + ciphertext.size() + kTagSize);
    auto* w = out.data();
    w = std::copy(std::begin(kMagic), std::end(kMagic), w);
    *w++ = kVersion;
    w = std::copy(nonce.begin(), nonce.end(), w);
    w = std::copy(ciphertext.begin(), ciphertext.end(), w);
    std::copy(tag.begin(), tag.end(), w);
    return out;
}

MetaDbCrypto::Packed MetaDbCrypto::_parsePacked(ByteView file) {
    if (file.size() >= kHeaderSize && std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) {
        if (file.size() < kHeaderSize + kNonceSize + 1 + kTagSize)
            throw FormatError("meta.db.enc: truncated v1 ciphertext");
        if (file[4] != kVersion)
            throw FormatError("meta.db.enc: unsupported format version " + std::to_string(unsigned(file[4])));
        auto body = file.subspan(kHeaderSize);
        return {body.first(kNonceSize), body.subspan(kNonceSize, body.size() - kNonceSize - kTagSize),
                body.last(kTagSize)};
    }
    if (file.size() < kNonceSize + 1 + kTagSize) throw FormatError("meta.db.enc: truncated legacy ciphertext");
    return {file.first(kNonceSize), file.subspan(kNonceSize, file.size() - kNonceSize - kTagSize),
            file.last(kTagSize)};
}

Bytes MetaDbCrypto::_decryptBytes(ByteView file, ByteView key) {
    const Packed p = _parsePacked(file);
    return crypto::aesGcmDecrypt(key, p.nonce, p.ciphertext, p.tag);
}

bool MetaDbCrypto::_looksLikeSqlite(ByteView bytes) {
    static constexpr char kHeader[16] = "SQLite format 3";  // 15 characters and the 0 byte
    return bytes.size() >= sizeof kHeader && std::memcmp(bytes.data(), kHeader, sizeof kHeader) == 0;
}

void MetaDbCrypto::_secureDelete(const fs::path& file) {
    if (!fs::exists(file)) return;
    // Overwrite in place (no truncation, so the old blocks are the ones
    // zeroed); this is best effort, only the deletion must succeed.
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(file, ec);
    if (!ec && length > 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            static const std::array<std::uint8_t, kZeroChunk> zeros{};
            std::uintmax_t written = 0;
            bool ok = true;
            // The first block goes first and alone, flushed: a power loss in
            // the middle of the overwrite must not leave a file that still
            // starts like a database (and, being the newer one, would win
            // over meta.db.enc at the next start) with zeros further on.
            const std::size_t firstBlock = static_cast<std::size_t>(std::min<std::uintmax_t>(kFirstBlock, length));
            while (ok && written < firstBlock) {
                ssize_t w = ::write(fd, zeros.data(), firstBlock - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) ok = false;
                else written += static_cast<std::uintmax_t>(w);
            }
            if (ok && ::fdatasync(fd) != 0) ok = false;
            while (ok && written < length) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(kZeroChunk, length - written));
                ssize_t w = ::write(fd, zeros.data(), n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) ok = false;
                else written += static_cast<std::uintmax_t>(w);
            }
            if (ok) ::fsync(fd);
            ::close(fd);
        }
    }
    fs::remove(file);
}

void MetaDbCrypto::_deleteSqliteSidecars(const fs::path& plainPath) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path side = withSuffix(plainPath, suffix);
        if (fs::exists(side)) fs::remove(side);
    }
}

void MetaDbCrypto::_writePlaintext(const fs::path& plainPath, ByteView image) {
    // Through a temporary file and a rename: a crash half-way must not leave a
    // truncated meta.db that looks newer than the intact meta.db.enc.
    files::replaceFileAtomically(plainPath, image);
}

void MetaDbCrypto::_encryptFile(const fs::path& plainPath, ByteView key) {
    const Bytes packed = _encryptBytes(files::readFile(plainPath), key);
    const fs::path encPath = encryptedPath(plainPath);
    const fs::path tmpPath = withSuffix(encPath, ".tmp");
    files::writeFileSynced(tmpPath, packed);
    fs::rename(tmpPath, encPath);
    files::fsyncDirectory(encPath.parent_path());
    _deleteSqliteSidecars(plainPath);
    _secureDelete(plainPath);
}

void MetaDbCrypto::_decryptFile(const fs::path& encPath, const fs::path& plainPath, ByteView key) {
    const Bytes image = _decryptBytes(files::readFile(encPath), key);
    // A write-ahead log left beside a missing meta.db belongs to no database
    // that exists now; SQLite would replay it onto the decrypted one.
    _deleteSqliteSidecars(plainPath);
    _writePlaintext(plainPath, image);
    fs::remove(encPath);
}

void MetaDbCrypto::_recover(const fs::path& plainPath, const fs::path& encPath, ByteView key) {
    const bool plainValid = _looksLikeSqlite(files::readFile(plainPath));
    Bytes image;
    bool encValid = false;
    try {
        image = _decryptBytes(files::readFile(encPath), key);
        encValid = _looksLikeSqlite(image);
    } catch (const std::exception&) {
        encValid = false;
    }

    // The side files belong to the plaintext: when the encrypted copy wins
    // they go too, or SQLite would replay the old log onto it.
    if (plainValid && encValid) {
        if (fs::last_write_time(encPath) > fs::last_write_time(plainPath)) {
            _deleteSqliteSidecars(plainPath);
            _writePlaintext(plainPath, image);
        }
        fs::remove(encPath);
    } else if (encValid) {
        _deleteSqliteSidecars(plainPath);
        _writePlaintext(plainPath, image);
        fs::remove(encPath);
    } else if (plainValid) {
        std::error_code ignored;
        fs::remove(encPath, ignored);
    } else {
        throw StateError("meta.db crash recovery failed: both plaintext and meta.db.enc are invalid");
    }
}

// The work lambdas capture by reference: this frame outlives the offloaded
// call, and GCC 12 destroys an owning closure passed in a co_await twice.
Task<void> MetaDbCrypto::encryptDatabaseFile(fs::path plainPath, Bytes key) {
    co_await offload([&] { _encryptFile(plainPath, key); });
}

Task<void> MetaDbCrypto::decryptDatabaseFile(fs::path encPath, fs::path plainPath, Bytes key) {
    co_await offload([&] { _decryptFile(encPath, plainPath, key); });
}

Task<void> MetaDbCrypto::recoverCrashState(fs::path plainPath, fs::path encPath, Bytes key) {
    co_await offload([&] { _recover(plainPath, encPath, key); });
}

bool MetaDbCrypto::opensWith(const fs::path& encPath, ByteView key) {
    try {
        Bytes image = _decryptBytes(files::readFile(encPath), key);
        OPENSSL_cleanse(image.data(), image.size());
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

}  // namespace vex
