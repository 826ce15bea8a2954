#include "storage/meta_db_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::size_t kSqliteHeaderSize = 16;

fs::path withSuffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

[[noreturn]] void failIo(const char* what, const fs::path& p, int error = errno) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

int openForReading(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failIo("open", p);
    return fd;
}

std::uint64_t sizeOf(const files::OwnedFd& f, const fs::path& p) {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) failIo("stat", p);
    return static_cast<std::uint64_t>(st.st_size);
}

// Up to into.size() bytes at offset; fewer only at the end of the file.
std::size_t readAtMost(const files::OwnedFd& f, const fs::path& p, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(f.fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            failIo("read", p);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A ReadAt over an open file; a file that got shorter since its size was
// taken fails.
auto fileReader(const files::OwnedFd& f, const fs::path& p) {
    return [&f, &p](std::uint64_t offset, std::span<std::uint8_t> into) {
        if (readAtMost(f, p, offset, into) != into.size()) failIo("read: the file ended early", p, EIO);
    };
}

// A file written beside its target and put in place only by commit (synced,
// renamed, the folder synced). Unless committed, it is removed as it goes out
// of scope, through discard.
class PendingFile {
public:
    PendingFile(fs::path path, std::function<void(const fs::path&)> discard)
        : _path(std::move(path)), _discard(std::move(discard)) {
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (_fd < 0) failIo("open", _path);
        (void)::fchmod(_fd, 0600);  // one left over keeps its old mode through O_TRUNC
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (_fd >= 0) ::close(_fd);
        if (_kept) return;
        try {
            _discard(_path);
        } catch (const std::exception&) {
            files::removeQuietly(_path);  // the failure that got here is the one to report
        }
    }

    const fs::path& path() const { return _path; }
    void write(ByteView data) { files::writeAll(_fd, data, _path); }
    // Flushes and closes the file and leaves it where it is.
    void keep() {
        if (::fsync(_fd) != 0) failIo("fsync", _path);
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) failIo("close", _path);
        _kept = true;
    }
    void commit(const fs::path& target) {
        keep();
        fs::rename(_path, target);
        files::fsyncDirectory(target.parent_path());
    }

private:
    fs::path _path;
    std::function<void(const fs::path&)> _discard;
    int _fd = -1;
    bool _kept = false;
};

}  // namespace

fs::path MetaDbCrypto::dbPath(const fs::path& root) { return root / "meta.db"; }

fs::path MetaDbCrypto::encryptedPath(const fs::path& plainPath) { return withSuffix(plainPath, ".enc"); }

fs::path MetaDbCrypto::_tempPath(const fs::path& plainPath) { return withSuffix(plainPath, ".tmp"); }

MetaDbCrypto::Layout MetaDbCrypto::_layout(std::uint64_t fileSize, const ReadAt& read) {
    Layout out;
    std::uint64_t nonceOffset = 0;
    std::array<std::uint8_t, kHeaderSize> header{};
    if (fileSize >= kHeaderSize) read(0, header);
    if (fileSize >= kHeaderSize && std::equal(std::begin(kMagic), std::end(kMagic), header.begin())) {
        if (fileSize < kHeaderSize + kNonceSize + 1 + kTagSize) throw FormatError("meta.db.enc: truncated v1 ciphertext");
        if (header[4] != kVersion)
            throw FormatError("meta.db.enc: unsupported format version " + std::to_string(unsigned(header[4])));
        nonceOffset = kHeaderSize;
    } else if (fileSize < kNonceSize + 1 + kTagSize) {
        throw FormatError("meta.db.enc: truncated legacy ciphertext");
    }
    read(nonceOffset, out.nonce);
    out.ciphertextOffset = nonceOffset + kNonceSize;
    out.ciphertextSize = fileSize - out.ciphertextOffset - kTagSize;
    read(fileSize - kTagSize, out.tag);  // at the end: read before the stream
    return out;
}

void MetaDbCrypto::_encryptStream(std::uint64_t plaintextSize, const ReadAt& read, ByteView key, const Sink& sink) {
    const Bytes nonce = crypto::randomBytes(kNonceSize);
    Bytes head(std::begin(kMagic), std::end(kMagic));
    head.push_back(kVersion);
    head.insert(head.end(), nonce.begin(), nonce.end());
    sink(head);
    crypto::AesGcmEncryptor encryptor(key, nonce);
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(plaintextSize, kChunk)));
    for (std::uint64_t done = 0; done < plaintextSize;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(plaintextSize - done, kChunk));
        const std::span<std::uint8_t> piece(chunk.data(), n);
        read(done, piece);
        encryptor.update(piece, piece.data());  // in place: the plaintext is not kept
        sink(piece);
        done += n;
    }
    sink(encryptor.finish());
}

void MetaDbCrypto::_decryptStream(std::uint64_t fileSize, const ReadAt& read, ByteView key, const Sink& sink) {
    const Layout layout = _layout(fileSize, read);
    crypto::AesGcmDecryptor decryptor(key, layout.nonce);
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(layout.ciphertextSize, kChunk)));
    for (std::uint64_t done = 0; done < layout.ciphertextSize;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(layout.ciphertextSize - done, kChunk));
        const std::span<std::uint8_t> piece(chunk.data(), n);
        read(layout.ciphertextOffset + done, piece);
        decryptor.update(piece, piece.data());
        sink(piece);
        done += n;
    }
    OPENSSL_cleanse(chunk.data(), chunk.size());
    decryptor.finish(layout.tag);
}

namespace {

auto memoryReader(ByteView bytes) {
    return [bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    };
}

}  // namespace

Bytes MetaDbCrypto::_encryptBytes(ByteView plaintext, ByteView key) {
    Bytes out;
    out.reserve(kHeaderSize + kNonceSize + plaintext.size() + kTagSize);
    _encryptStream(plaintext.size(), memoryReader(plaintext), key,
                   [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

Bytes MetaDbCrypto::_decryptBytes(ByteView file, ByteView key) {
    Bytes out;
    try {
        _decryptStream(file.size(), memoryReader(file), key,
                       [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    } catch (...) {
        OPENSSL_cleanse(out.data(), out.size());
        throw;
    }
    return out;
}

bool MetaDbCrypto::_looksLikeSqlite(ByteView bytes) {
    static constexpr char kHeader[kSqliteHeaderSize] = "SQLite format 3";  // 15 characters and the 0 byte
    return bytes.size() >= sizeof kHeader && std::memcmp(bytes.data(), kHeader, sizeof kHeader) == 0;
}

bool MetaDbCrypto::_startsLikeSqlite(const fs::path& file) {
    const files::OwnedFd f{openForReading(file)};
    std::array<std::uint8_t, kSqliteHeaderSize> head{};
    const std::size_t n = readAtMost(f, file, 0, head);
    return _looksLikeSqlite(ByteView(head.data(), n));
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

void MetaDbCrypto::_encryptFile(const fs::path& plainPath, ByteView key) {
    const fs::path encPath = encryptedPath(plainPath);
    {
        const files::OwnedFd in{openForReading(plainPath)};
        PendingFile out(withSuffix(encPath, ".tmp"), [](const fs::path& p) { fs::remove(p); });
        _encryptStream(sizeOf(in, plainPath), fileReader(in, plainPath), key,
                       [&out](ByteView piece) { out.write(piece); });
        out.commit(encPath);
    }
    _deleteSqliteSidecars(plainPath);
    _secureDelete(plainPath);
}

void MetaDbCrypto::_decryptToTemp(const fs::path& encPath, const fs::path& plainPath, ByteView key,
                                  bool mustBeSqlite) {
    const files::OwnedFd in{openForReading(encPath)};
    // Before the tag has verified, what is written is not the database: a
    // damaged file decrypts to most of it all the same, so it is wiped, not
    // just unlinked.
    PendingFile out(_tempPath(plainPath), [](const fs::path& p) { _secureDelete(p); });
    std::array<std::uint8_t, kSqliteHeaderSize> head{};
    std::size_t headFilled = 0;
    _decryptStream(sizeOf(in, encPath), fileReader(in, encPath), key, [&](ByteView piece) {
        const std::size_t n = std::min(piece.size(), head.size() - headFilled);
        std::copy_n(piece.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(headFilled));
        headFilled += n;
        out.write(piece);
    });
    if (mustBeSqlite && !_looksLikeSqlite(ByteView(head.data(), headFilled)))
        throw FormatError("meta.db.enc: not a database");
    out.keep();
}

void MetaDbCrypto::_takeDecrypted(const fs::path& encPath, const fs::path& plainPath) {
    // A write-ahead log left beside the replaced meta.db belongs to no
    // database that exists now; SQLite would replay it onto the decrypted one.
    _deleteSqliteSidecars(plainPath);
    // Through a temporary file and a rename: a crash half-way must not leave a
    // truncated meta.db that looks newer than the intact meta.db.enc.
    fs::rename(_tempPath(plainPath), plainPath);
    files::fsyncDirectory(plainPath.parent_path());
    fs::remove(encPath);
}

void MetaDbCrypto::_decryptFile(const fs::path& encPath, const fs::path& plainPath, ByteView key) {
    _decryptToTemp(encPath, plainPath, key, false);
    _takeDecrypted(encPath, plainPath);
}

void MetaDbCrypto::_recover(const fs::path& plainPath, const fs::path& encPath, ByteView key) {
    const bool plainValid = _startsLikeSqlite(plainPath);
    // The encrypted copy is read only where it would win: the plaintext is
    // damaged or older. Then it is decrypted once, straight into the
    // temporary file that becomes meta.db (rather than verified first and
    // decrypted again: one pass over the file, and a copy that fails costs
    // only the deleted temporary). A valid plaintext that is not older wins
    // whatever the encrypted copy holds, so that copy is not read at all.
    if (!plainValid || fs::last_write_time(encPath) > fs::last_write_time(plainPath)) {
        bool encValid = false;
        try {
            _decryptToTemp(encPath, plainPath, key, true);
            encValid = true;
        } catch (const std::exception&) {
            // Damaged, foreign, another key's, or not a database.
        }
        // The side files belong to the plaintext: they go with it.
        if (encValid) {
            _takeDecrypted(encPath, plainPath);
            return;
        }
    }
    if (!plainValid) throw StateError("meta.db crash recovery failed: both plaintext and meta.db.enc are invalid");
    std::error_code ignored;
    fs::remove(encPath, ignored);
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
        const files::OwnedFd in{openForReading(encPath)};
        // Decrypted and dropped piece by piece: only the tag's verdict counts.
        _decryptStream(sizeOf(in, encPath), fileReader(in, encPath), key, [](ByteView) {});
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

}  // namespace vex
