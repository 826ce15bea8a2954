/*
 * Checks the at-rest form of the metadata database: how it is encrypted, decrypted, wiped and
 * recovered after a stop midway. File-level tests write real files into a temporary folder, drive
 * the coroutines on an io_context and compare the folder's exact contents, so a leftover plaintext
 * or temporary file counts as a failure. Byte-level tests reach the in-memory form through an
 * access class, which also builds inputs for the recovery and key-check tables. The current layout
 * is four magic bytes, a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag; the
 * legacy layout lacks the first five bytes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "storage/meta_db_crypto.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

namespace vex {

// Forwards to the underscore-named members, so a test can work on bytes in memory without a file
// on disk or an event loop.
class MetaDbCryptoTestAccess {
public:
    static Bytes encryptBytes(ByteView plaintext, ByteView key) { return MetaDbCrypto::_encryptBytes(plaintext, key); }
    static Bytes decryptBytes(ByteView file, ByteView key) { return MetaDbCrypto::_decryptBytes(file, key); }
    static bool looksLikeSqlite(ByteView bytes) { return MetaDbCrypto::_looksLikeSqlite(bytes); }
    static void secureDelete(const std::filesystem::path& file) { MetaDbCrypto::_secureDelete(file); }
};

}  // namespace vex

using namespace vex;
namespace fs = std::filesystem;
using Access = MetaDbCryptoTestAccess;

namespace {

// The 15 characters of the literal and its closing zero fill the 16-byte header exactly, so extra
// = 0 gives a bare header and extra = 5000 gives 5,016 bytes.
Bytes sqliteImage(std::size_t extra, std::uint8_t fill) {
    Bytes b(16 + extra, fill);
    const char header[16] = "SQLite format 3";
    std::copy(header, header + 16, b.begin());
    return b;
}

// The views only borrow their bytes; temporaries in the braces live until the call's full
// expression ends, and the result owns a copy.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds nonce, ciphertext and tag with no magic or version in front, so a file is 28 bytes longer
// than its plaintext.
Bytes legacyEncrypt(ByteView plaintext, ByteView key) {
    Bytes nonce = crypto::randomBytes(12);
    std::array<std::uint8_t, 16> tag{};
    Bytes ct = crypto::aesGcmEncrypt(key, nonce, plaintext, tag);
    return concat({nonce, ct, tag});
}

class MetaDbCryptoTest : public ::testing::Test {
protected:
    // A set, because the directory iterator promises no order; comparing it whole also reveals
    // files a test did not expect.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    test::TempDir tmp;
    // Each path is computed from the member above it, so the declaration order from tmp to enc has
    // to stay.
    fs::path dir = tmp.path();
    fs::path plain = MetaDbCrypto::dbPath(dir);
    fs::path enc = MetaDbCrypto::encryptedPath(plain);
    Bytes key = crypto::randomBytes(32);
    asio::io_context io;
};

}  // namespace

TEST_F(MetaDbCryptoTest, PathsAreMetaDbAndItsEncSibling) {
    EXPECT_EQ(plain, dir / "meta.db");
    EXPECT_EQ(enc, dir / "meta.db.enc");
}

TEST_F(MetaDbCryptoTest, FileRoundTripKeepsBytesAndRemovesEveryPlaintextFile) {
    const Bytes image = sqliteImage(5000, 0x5a);
    files::writeFileSynced(plain, image);
    // The path is copied before += appends to the file name without a separator, so the fixture's
    // own path is unchanged and the result is meta.db-wal.
    files::writeFileSynced(fs::path(plain) += "-wal", asBytes("wal"));
    files::writeFileSynced(fs::path(plain) += "-shm", asBytes("shm"));
    files::writeFileSynced(fs::path(enc) += ".tmp", asBytes("leftover"));

    test::run(io, MetaDbCrypto::encryptDatabaseFile(plain, key));
    EXPECT_EQ(entries(), std::set<std::string>{"meta.db.enc"});
    const Bytes packed = files::readFile(enc);
    // 33 is 4 magic bytes, 1 version byte, 12 of nonce and 16 of tag: the 5,016-byte image becomes
    // 5,049 bytes.
    ASSERT_EQ(packed.size(), image.size() + 33);
    EXPECT_EQ(asString(ByteView(packed).first(5)), std::string("RYX1\x01", 5));

    test::run(io, MetaDbCrypto::decryptDatabaseFile(enc, plain, key));
    EXPECT_EQ(entries(), std::set<std::string>{"meta.db"});
    EXPECT_EQ(files::readFile(plain), image);
}

// AES-GCM loses both secrecy and authenticity when a nonce repeats under one key, so two
// encryptions of the same image have to differ.
TEST_F(MetaDbCryptoTest, EveryEncryptionUsesAFreshNonce) {
    const Bytes image = sqliteImage(100, 0);
    const Bytes a = Access::encryptBytes(image, key), b = Access::encryptBytes(image, key);
    // Bytes 5 to 16 are the nonce, right after the magic and the version.
    EXPECT_NE(Bytes(a.begin() + 5, a.begin() + 17), Bytes(b.begin() + 5, b.begin() + 17));
    EXPECT_NE(a, b);
    EXPECT_EQ(Access::decryptBytes(a, key), image);
    EXPECT_EQ(Access::decryptBytes(b, key), image);
}

TEST_F(MetaDbCryptoTest, AnyChangedByteOrWrongKeyFails) {
    const Bytes packed = Access::encryptBytes(asBytes("a small database"), key);
    // The 16-byte text packs into 49 bytes, and each is flipped in turn: magic, version, nonce,
    // ciphertext and tag are all covered. A changed magic byte makes the file look legacy, and it
    // must still be refused.
    for (std::size_t i = 0; i < packed.size(); ++i) {
        Bytes damaged = packed;
        damaged[i] ^= 0x01;
        EXPECT_THROW(Access::decryptBytes(damaged, key), FormatError) << "byte " << i;
    }
    try {
        Access::decryptBytes(packed, crypto::randomBytes(32));
        FAIL() << "wrong key accepted";
    } catch (const FormatError& e) {
        // The exact message matters: a wrong key has to be told apart from a truncated file or an
        // unknown version, which are FormatErrors too.
        EXPECT_STREQ(e.what(), "authentication failed");
    }
}

TEST_F(MetaDbCryptoTest, MalformedFilesFailAndStayUntouched) {
    const Bytes magic = {'R', 'Y', 'X', '1'};
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // It has room for a nonce and a tag but no ciphertext, and its first bytes are not the magic,
    // so it goes down the legacy path.
    Bytes nonLegacy28(28, 0x11);
    // The two version cases are 34 bytes long, enough for one byte of ciphertext, so only the
    // version can be the reason for refusal. The v1 case has 33 bytes and therefore no ciphertext.
    // The bare magic has no version byte after it and is reported as legacy.
    const Case cases[] = {
        {"version 2", concat({magic, Bytes{2}, Bytes(12 + 1 + 16, 0)}), "meta.db.enc: unsupported format version 2"},
        {"version 255", concat({magic, Bytes{255}, Bytes(12 + 1 + 16, 0)}), "meta.db.enc: unsupported format version 255"},
        {"v1 of 33 bytes", concat({magic, Bytes{1}, Bytes(28, 0)}), "meta.db.enc: truncated v1 ciphertext"},
        {"legacy of 28 bytes", nonLegacy28, "meta.db.enc: truncated legacy ciphertext"},
        {"magic only", magic, "meta.db.enc: truncated legacy ciphertext"},
        {"empty", Bytes{}, "meta.db.enc: truncated legacy ciphertext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::writeFileSynced(enc, c.file);
        try {
            test::run(io, MetaDbCrypto::decryptDatabaseFile(enc, plain, key));
            // ADD_FAILURE rather than FAIL, which would return from the test and skip the
            // remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Neither a plaintext nor a temporary file may appear, and the next line checks that the
        // refused input kept its bytes.
        EXPECT_EQ(entries(), std::set<std::string>{"meta.db.enc"});
        EXPECT_EQ(files::readFile(enc), c.file);
    }
}

TEST_F(MetaDbCryptoTest, LegacyFileDecrypts) {
    const Bytes image = sqliteImage(300, 0x42);
    files::writeFileSynced(enc, legacyEncrypt(image, key));
    test::run(io, MetaDbCrypto::decryptDatabaseFile(enc, plain, key));
    EXPECT_EQ(files::readFile(plain), image);
    // The encrypted file goes once the plaintext is in place, as with the current format.
    EXPECT_FALSE(fs::exists(enc));
    // One byte of ciphertext is enough.
    EXPECT_EQ(Access::decryptBytes(legacyEncrypt(asBytes("x"), key), key), Bytes{'x'});
}

TEST(MetaDbCryptoSqliteCheck, NeedsTheFullSixteenByteHeader) {
    Bytes ok = sqliteImage(0, 0);
    // All the text but not the closing zero: the check must refuse short input rather than read
    // past its end.
    Bytes short15(ok.begin(), ok.begin() + 15);
    Bytes noZero = ok;
    noZero[15] = ' ';
    Bytes otherText = ok;
    otherText[0] = 's';
    EXPECT_TRUE(Access::looksLikeSqlite(ok));
    EXPECT_TRUE(Access::looksLikeSqlite(sqliteImage(4096, 7)));
    EXPECT_FALSE(Access::looksLikeSqlite(short15));
    EXPECT_FALSE(Access::looksLikeSqlite(noZero));
    EXPECT_FALSE(Access::looksLikeSqlite(otherText));
}

TEST_F(MetaDbCryptoTest, SecureDeleteZeroesTheWholeFileBeforeUnlinking) {
    // A second hard link shows what became of the file's data.
    const Bytes content(65536 * 2 + 123, 0xee);
    files::writeFileSynced(plain, content);
    const fs::path witness = dir / "witness";
    fs::create_hard_link(plain, witness);
    Access::secureDelete(plain);
    EXPECT_FALSE(fs::exists(plain));
    // Comparing with the full size also shows that the data was overwritten in place and not
    // merely truncated.
    EXPECT_EQ(files::readFile(witness), Bytes(content.size(), 0));
    EXPECT_NO_THROW(Access::secureDelete(plain));  // missing file: nothing to do
}

namespace {

enum class Side { valid, damaged };
// The modification time of the encrypted file relative to the plaintext one.
enum class Age { encNewer, equal, encOlder };

}  // namespace

TEST_F(MetaDbCryptoTest, CrashRecoveryKeepsTheCopyThatHoldsTheDatabase) {
    const Bytes plainImage = sqliteImage(200, 'P');
    const Bytes encImage = sqliteImage(300, 'E');
    struct Case {
        const char* name;
        Side plain;
        Bytes encFile;
        Age age;
        std::optional<Bytes> expected;  // absent: recovery fails and both files stay
    };
    const Bytes validEnc = Access::encryptBytes(encImage, key);
    Bytes flipped = validEnc;
    flipped.back() ^= 0x80;
    // It decrypts under the right key, so only the check of the SQLite header can rule it out.
    const Bytes notSqlite = Access::encryptBytes(asBytes("not a database at all"), key);
    const Bytes otherKey = Access::encryptBytes(encImage, crypto::randomBytes(32));
    const Bytes largeImage = sqliteImage(MetaDbCrypto::kChunk * 2 + 5, 'L');
    const Bytes largeEnc = Access::encryptBytes(largeImage, key);
    Bytes largeFlipped = largeEnc;
    largeFlipped[MetaDbCrypto::kChunk] ^= 0x10;
    // Times decide only when both copies are valid, and a tie goes to the plaintext. When one copy
    // is invalid the other wins whatever its age: with the plaintext damaged, the encrypted file
    // is taken although it is a second older.
    const Case cases[] = {
        {"both valid, enc newer", Side::valid, validEnc, Age::encNewer, encImage},
        {"both valid, equal times", Side::valid, validEnc, Age::equal, plainImage},
        {"both valid, enc older", Side::valid, validEnc, Age::encOlder, plainImage},
        {"plain damaged", Side::damaged, validEnc, Age::encOlder, encImage},
        {"enc tampered", Side::valid, flipped, Age::encNewer, plainImage},
        {"enc under another key", Side::valid, otherKey, Age::encNewer, plainImage},
        {"enc not sqlite", Side::valid, notSqlite, Age::encNewer, plainImage},
        {"enc truncated", Side::valid, Bytes(10, 1), Age::encNewer, plainImage},
        {"plain damaged, enc of several pieces", Side::damaged, largeEnc, Age::encOlder, largeImage},
        {"enc of several pieces tampered", Side::valid, largeFlipped, Age::encNewer, plainImage},
        {"both damaged", Side::damaged, flipped, Age::encNewer, std::nullopt},
        {"plain damaged, enc not sqlite", Side::damaged, notSqlite, Age::encNewer, std::nullopt},
    };
    // Both times are set by hand, since the order of the two writes would otherwise make the
    // encrypted file the newer one.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 500 bytes of 'x' lack the SQLite header, which is what makes this plaintext invalid.
        const Bytes plainFile = c.plain == Side::valid ? plainImage : Bytes(500, 'x');
        files::writeFileSynced(plain, plainFile);
        files::writeFileSynced(enc, c.encFile);
        fs::last_write_time(plain, base);
        const auto shift = c.age == Age::encNewer ? std::chrono::seconds(1)
                         : c.age == Age::equal    ? std::chrono::seconds(0)
                                                  : -std::chrono::seconds(1);
        fs::last_write_time(enc, base + shift);

        if (c.expected) {
            test::run(io, MetaDbCrypto::recoverCrashState(plain, enc, key));
            EXPECT_EQ(files::readFile(plain), *c.expected);
            EXPECT_FALSE(fs::exists(enc));
        } else {
            try {
                test::run(io, MetaDbCrypto::recoverCrashState(plain, enc, key));
                ADD_FAILURE() << "recovered";
            } catch (const StateError& e) {
                EXPECT_STREQ(e.what(), "meta.db crash recovery failed: both plaintext and meta.db.enc are invalid");
            }
            // With no valid copy left, recovery must not delete or rewrite either file.
            EXPECT_EQ(files::readFile(plain), plainFile);
            EXPECT_EQ(files::readFile(enc), c.encFile);
        }
        EXPECT_EQ(entries().count("meta.db.tmp"), 0u);
    }
}

// Databases of several pieces, the last one short: the pieces must join into
// the one AES-GCM stream that the in-memory form (and python-cryptography,
// tests/integration/meta_db_interop) reads whole.
TEST_F(MetaDbCryptoTest, ADatabaseOfSeveralPiecesRoundTripsAndAnyDamageFailsIt) {
    Bytes image = sqliteImage(2 * MetaDbCrypto::kChunk + 123, 0);
    // i * 131 alone repeats every 256 bytes; i >> 12 adds one per 4,096 bytes. Byte 16 is 48 and
    // byte 4112 is 49, so a block put in its neighbour's place would show.
    for (std::size_t i = 16; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    files::writeFileSynced(plain, image);
    test::run(io, MetaDbCrypto::encryptDatabaseFile(plain, key));
    const Bytes packed = files::readFile(enc);
    ASSERT_EQ(packed.size(), image.size() + 33);
    // The file was written piece by piece and is read back here in one call, so both forms must
    // agree on a single nonce and tag.
    EXPECT_EQ(Access::decryptBytes(packed, key), image);
    EXPECT_TRUE(MetaDbCrypto::opensWith(enc, key));

    // A flipped byte in the middle piece, the last piece or the tag: the file
    // is refused whole, and nothing of what was decrypted stays.
    for (const std::size_t at : {MetaDbCrypto::kChunk + 7, packed.size() - 20, packed.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes damaged = packed;
        damaged[at] ^= 0x04;
        files::writeFileSynced(enc, damaged);
        try {
            test::run(io, MetaDbCrypto::decryptDatabaseFile(enc, plain, key));
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "authentication failed");
        }
        EXPECT_EQ(entries(), std::set<std::string>{"meta.db.enc"});
        EXPECT_EQ(files::readFile(enc), damaged);
        EXPECT_FALSE(MetaDbCrypto::opensWith(enc, key));
    }

    // The loop left a damaged file behind; the intact bytes go back before the final round trip.
    files::writeFileSynced(enc, packed);
    test::run(io, MetaDbCrypto::decryptDatabaseFile(enc, plain, key));
    EXPECT_EQ(entries(), std::set<std::string>{"meta.db"});
    EXPECT_EQ(files::readFile(plain), image);
}

TEST_F(MetaDbCryptoTest, OpensWithTellsTheKeyThatDecryptsTheFile) {
    const Bytes image = sqliteImage(700, 3);
    const Bytes magic = {'R', 'Y', 'X', '1'};
    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    // The truncated case has 20 bytes and no magic, fewer than the 28 that a legacy nonce and tag
    // need. A file that cannot be parsed answers false here, where decryptDatabaseFile would
    // throw.
    const Case cases[] = {
        {"v1", Access::encryptBytes(image, key), true},
        {"legacy", legacyEncrypt(image, key), true},
        {"another key", Access::encryptBytes(image, crypto::randomBytes(32)), false},
        {"truncated", Bytes(20, 1), false},
        {"unknown version", concat({magic, Bytes{2}, Bytes(40, 0)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::writeFileSynced(enc, c.file);
        EXPECT_EQ(MetaDbCrypto::opensWith(enc, key), c.opens);
        // Asking must neither leave a decrypted copy behind nor remove the encrypted file.
        EXPECT_EQ(entries(), std::set<std::string>{"meta.db.enc"});
    }
    // A missing file is an error and not a "no", so a caller cannot mistake it for a wrong key.
    EXPECT_THROW(MetaDbCrypto::opensWith(dir / "missing", key), fs::filesystem_error);
}
