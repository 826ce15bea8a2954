#pragma once
// Keeps meta.db encrypted (AES-256-GCM) while the node is stopped.
//   meta.db.enc = "RYX1" | version 1 | 12-byte nonce | ciphertext | 16-byte tag
// The older header-less form (nonce | ciphertext | tag) is still read.
// encryptDatabaseFile leaves only meta.db.enc (written through
// meta.db.enc.tmp and renamed); decryptDatabaseFile leaves only meta.db; when
// an interrupted run left both, recoverCrashState keeps the copy that holds
// the database. The file work blocks, so it runs off the node loop.
#include <filesystem>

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
    // foreign file fails (FormatError) and stays untouched.
    static Task<void> decryptDatabaseFile(std::filesystem::path encPath, std::filesystem::path plainPath, Bytes key);
    // Both files exist: leaves a valid plainPath and no encPath, or fails with
    // a StateError leaving both when neither holds a database. When the
    // encrypted copy is taken, the plaintext's side files are deleted with it.
    static Task<void> recoverCrashState(std::filesystem::path plainPath, std::filesystem::path encPath, Bytes key);

    // Whether key decrypts encPath: false for a wrong key or a damaged or
    // foreign file. Reads the whole file; blocks (offload it).
    static bool opensWith(const std::filesystem::path& encPath, ByteView key);

private:
    friend class MetaDbCryptoTestAccess;

    struct Packed {
        ByteView nonce;
        ByteView ciphertext;
        ByteView tag;
    };

    static Bytes _encryptBytes(ByteView plaintext, ByteView key);
    static Bytes _decryptBytes(ByteView file, ByteView key);
    static Packed _parsePacked(ByteView file);
    static bool _looksLikeSqlite(ByteView bytes);
    static void _secureDelete(const std::filesystem::path& file);
    static void _deleteSqliteSidecars(const std::filesystem::path& plainPath);
    // The synchronous bodies of the three file operations.
    static void _encryptFile(const std::filesystem::path& plainPath, ByteView key);
    static void _decryptFile(const std::filesystem::path& encPath, const std::filesystem::path& plainPath, ByteView key);
    static void _recover(const std::filesystem::path& plainPath, const std::filesystem::path& encPath, ByteView key);
    static void _writePlaintext(const std::filesystem::path& plainPath, ByteView image);
};

}  // namespace vex
