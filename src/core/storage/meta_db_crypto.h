#pragma once
// Keeps meta.db encrypted (AES-256-GCM) while the node is stopped.
//   meta.db.enc = "RYX1" | version 1 | 12-byte nonce | ciphertext | 16-byte tag
// The older header-less form (nonce | ciphertext | tag) is still read.
// encryptDatabaseFile leaves only meta.db.enc (written through
// meta.db.enc.tmp and renamed); decryptDatabaseFile leaves only meta.db
// (written through meta.db.tmp, renamed once the tag verified); when an
// interrupted run left both, recoverCrashState keeps the copy that holds the
// database. Files are streamed in pieces of kChunk bytes: the memory they take
// does not grow with the database. The file work blocks, so it runs off the
// node loop.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "util/async.h"
#include "util/bytes.h"

namespace vex {

class MetaDbCrypto {
public:
    // root/meta.db
    static std::filesystem::path dbPath(const std::filesystem::path& root);
    // plainPath + ".enc"
    static std::filesystem::path encryptedPath(const std::filesystem::path& plainPath);

    // Encrypts plainPath into its .enc file, then removes the SQLite side
    // files and overwrites and deletes the plaintext.
    static Task<void> encryptDatabaseFile(std::filesystem::path plainPath, Bytes key);
    // Decrypts encPath into plainPath and deletes encPath; stale SQLite side
    // files (-wal, -shm) of plainPath are deleted first. A damaged or
    // foreign file fails (FormatError) and stays untouched; what was
    // decrypted of it is overwritten and deleted.
    static Task<void> decryptDatabaseFile(std::filesystem::path encPath, std::filesystem::path plainPath, Bytes key);
    // Both files exist: leaves a valid plainPath and no encPath, or fails with
    // a StateError leaving both when neither holds a database. When the
    // encrypted copy is taken, the plaintext's side files are deleted with it.
    static Task<void> recoverCrashState(std::filesystem::path plainPath, std::filesystem::path encPath, Bytes key);

    // Whether key decrypts encPath: false for a wrong key or a damaged or
    // foreign file. Reads the whole file (and keeps none of it); blocks
    // (offload it).
    static bool opensWith(const std::filesystem::path& encPath, ByteView key);

    // The piece in which files are read, encrypted and written.
    static constexpr std::size_t kChunk = 1 << 20;

private:
    friend class MetaDbCryptoTestAccess;

    // Fills into with the bytes at offset of a source of known length (the
    // caller stays within it); throws when it cannot.
    using ReadAt = std::function<void(std::uint64_t offset, std::span<std::uint8_t> into)>;
    // Takes the next piece of an output, in order.
    using Sink = std::function<void(ByteView)>;

    // Where the parts of a packed file of this length lie; FormatError for a
    // truncated file or an unknown version.
    struct Layout {
        std::array<std::uint8_t, 12> nonce{};
        std::uint64_t ciphertextOffset = 0;
        std::uint64_t ciphertextSize = 0;
        std::array<std::uint8_t, 16> tag{};
    };
    static Layout _layout(std::uint64_t fileSize, const ReadAt& read);
    // The packed form of a plaintext of this length (header and nonce, the
    // ciphertext piece by piece, the tag) into sink.
    static void _encryptStream(std::uint64_t plaintextSize, const ReadAt& read, ByteView key, const Sink& sink);
    // The plaintext of a packed file of this length into sink, piece by
    // piece. It is authentic only once this returned: AuthenticationFailed
    // (a FormatError) comes after the last piece.
    static void _decryptStream(std::uint64_t fileSize, const ReadAt& read, ByteView key, const Sink& sink);

    // The same in memory (tests and the fuzzer).
    static Bytes _encryptBytes(ByteView plaintext, ByteView key);
    static Bytes _decryptBytes(ByteView file, ByteView key);

    static bool _looksLikeSqlite(ByteView bytes);
    // Whether the file's first bytes are SQLite's header (16 bytes read).
    static bool _startsLikeSqlite(const std::filesystem::path& file);
    static void _secureDelete(const std::filesystem::path& file);
    static void _deleteSqliteSidecars(const std::filesystem::path& plainPath);
    // plainPath + ".tmp"
    static std::filesystem::path _tempPath(const std::filesystem::path& plainPath);
    // Decrypts encPath into _tempPath(plainPath), flushed, and returns once
    // the tag verified (and, with mustBeSqlite, the plaintext starts like a
    // database). On any failure the temporary file is overwritten and gone,
    // and nothing else was touched.
    static void _decryptToTemp(const std::filesystem::path& encPath, const std::filesystem::path& plainPath,
                               ByteView key, bool mustBeSqlite);
    // Puts the temporary file in place of plainPath, whose side files go
    // first, and removes encPath.
    static void _takeDecrypted(const std::filesystem::path& encPath, const std::filesystem::path& plainPath);
    // The synchronous bodies of the three file operations.
    static void _encryptFile(const std::filesystem::path& plainPath, ByteView key);
    static void _decryptFile(const std::filesystem::path& encPath, const std::filesystem::path& plainPath, ByteView key);
    static void _recover(const std::filesystem::path& plainPath, const std::filesystem::path& encPath, ByteView key);
};

}  // namespace vex
