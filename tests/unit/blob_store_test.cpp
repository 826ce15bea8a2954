/*
 * Checks BlobStore on a temporary folder: where a blob's file lies, what is refused, and what is
 * left on disk after success and after failure. Bytes enter in two ways, through put from memory
 * or through adoptSpool from a file already written under the temporary folder, and both report
 * created or alreadyExists. The digest is checked before the address, and both before anything is
 * written under the user's folder. Blobs are kept apart by user, so removing or wiping one user's
 * data must leave another's alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "storage/blob_store.h"
#include "support/sample_data.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

using test::bytesOf;

// Counts direct entries without descending. A missing folder counts as 0, so a check for 0 holds
// both for an emptied folder and for one that was not created.
std::size_t entriesIn(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// hash must remain the digest of data, since put compares the two; the literal appears twice and
// has to change in both places. The members depend on their order: dir comes from tmp, and store
// is built from dir.
class BlobStoreTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path dir = tmp.path();
    asio::io_context io;
    std::unique_ptr<BlobStore> store = std::make_unique<BlobStore>(dir.string());
    const Bytes data = bytesOf("ciphertext bytes");
    const std::string hash = crypto::sha256Hex(bytesOf("ciphertext bytes"));
};

}  // namespace

TEST_F(BlobStoreTest, BuildsTheTwoLevelLayout) {
    fs::path p = store->blobPath("user-1_A", hash);
    // The first two pairs of hash characters become folders, and the file keeps the full name: a
    // hash starting with "abcd" lies at ab/cd/abcd...
    EXPECT_EQ(p, dir / "users" / "user-1_A" / "blobs" / hash.substr(0, 2) / hash.substr(2, 2) / hash);
}

TEST_F(BlobStoreTest, RefusesMalformedAddressesWithoutTouchingTheDisk) {
    struct Case {
        std::string user;
        std::string hash;
        const char* detail;
    };
    const std::string h = hash;
    // Each case breaks a single rule, so the detail shows which check fired. The accepted user id
    // of 128 characters below and the refused one of 129 here pin the length limit; for hashes 63
    // and 65 stand on either side of 64.
    const Case cases[] = {
        {std::string(129, 'a'), h, "bad user_id"},
        {"", h, "bad user_id"},
        {".", h, "bad user_id"},
        {"..", h, "bad user_id"},
        {"a.b", h, "bad user_id"},
        {"a:b", h, "bad user_id"},
        {"a/b", h, "bad user_id"},
        {"caf\xc3\xa9", h, "bad user_id"},
        {"u", std::string(63, 'a'), "bad hash"},
        {"u", std::string(65, 'a'), "bad hash"},
        {"u", std::string(64, 'A'), "bad hash"},
        {"u", "g" + std::string(63, 'a'), "bad hash"},
        {"u", "", "bad hash"},
    };
    EXPECT_NO_THROW(store->blobPath(std::string(128, 'a'), h));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.hash);
        try {
            store->blobPath(c.user, c.hash);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidAddressError& e) {
            EXPECT_EQ(e.detail, c.detail);
        }
        // Every operation fails the same way, before any file-system effect.
        const Bytes body = bytesOf("x");
        // A bad user needs a body whose digest is right, or put would throw IntegrityError before
        // it looked at the address.
        const std::string bodyHash = crypto::sha256Hex(body);
        if (std::string(c.detail) == "bad user_id") {
            EXPECT_THROW(test::run(io, store->put(c.user, bodyHash, body)), InvalidAddressError);
        } else {
            // A malformed hash can never be the digest: the digest check fires first.
            EXPECT_THROW(test::run(io, store->put(c.user, c.hash, body)), IntegrityError);
        }
        EXPECT_THROW(test::run(io, store->exists(c.user, c.hash)), InvalidAddressError);
        EXPECT_THROW(test::run(io, store->openBlobFile(c.user, c.hash)), InvalidAddressError);
        EXPECT_THROW(test::run(io, store->remove(c.user, c.hash)), InvalidAddressError);
    }
    // The folder is still empty, so the refused calls created neither the users tree nor the
    // temporary folder.
    EXPECT_EQ(entriesIn(dir), 0u);
    // User folders lie directly below "users", so ".." would name the store's root and an empty id
    // the folder of all users. Both have to be refused before a recursive delete.
    EXPECT_THROW(test::run(io, store->deleteUserData("..")), InvalidAddressError);
    EXPECT_THROW(test::run(io, store->deleteUserData("")), InvalidAddressError);
}

TEST_F(BlobStoreTest, PutStoresTheBytesAndLeavesNoTemporaryFile) {
    Bytes big(200 * 1024);
    // The product is cut to one byte, so index 9 gives 279 - 256 = 23. The values vary through the
    // buffer, and misplaced data would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    // An empty body is a valid blob: it has a digest, gets a file of size 0 and is reported as
    // created.
    for (const Bytes& body : {data, big, Bytes{}}) {
        std::string h = crypto::sha256Hex(body);
        auto r = test::run(io, store->put("u1", h, body));
        EXPECT_EQ(r.outcome, PutOutcome::created);
        EXPECT_EQ(r.size, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(files::readFile(store->blobPath("u1", h)), body);
        EXPECT_TRUE(test::run(io, store->exists("u1", h)));
    }
    EXPECT_EQ(entriesIn(store->tmpDir()), 0u);
}

TEST_F(BlobStoreTest, WrongDigestFailsFirstAndWritesNothing) {
    const std::string other = crypto::sha256Hex(bytesOf("other"));
    try {
        test::run(io, store->put("u1", other, data));
        ADD_FAILURE() << "accepted";
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.expected, other);
        EXPECT_EQ(e.actual, hash);
    }
    // The digest is checked before the address.
    EXPECT_THROW(test::run(io, store->put("bad/user", std::string(64, 'A'), data)), IntegrityError);
    EXPECT_FALSE(fs::exists(store->blobPath("u1", other)));
    EXPECT_EQ(entriesIn(dir), 0u);
}

TEST_F(BlobStoreTest, SecondPutReportsAlreadyExistsAndKeepsTheFirstFile) {
    ASSERT_EQ(test::run(io, store->put("u1", hash, data)).outcome, PutOutcome::created);
    fs::path p = store->blobPath("u1", hash);
    // Moves the file's time a day back. A rewrite right after the first put could otherwise end up
    // with the same timestamp and go unnoticed.
    auto old = fs::last_write_time(p) - std::chrono::hours(24);
    fs::last_write_time(p, old);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);

    auto r = test::run(io, store->put("u1", hash, data));
    EXPECT_EQ(r.outcome, PutOutcome::alreadyExists);
    EXPECT_EQ(r.size, static_cast<std::int64_t>(data.size()));
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(fs::last_write_time(p), old);
    // The same inode means that the file was not replaced by a new one under the same name, which
    // equal contents would hide.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(BlobStoreTest, SameBlobForTwoUsersIsTwoFiles) {
    test::run(io, store->put("u1", hash, data));
    // The outcome is created although u1 holds the same bytes: existence is judged within one
    // user's tree.
    EXPECT_EQ(test::run(io, store->put("u2", hash, data)).outcome, PutOutcome::created);
    EXPECT_TRUE(fs::is_regular_file(store->blobPath("u1", hash)));
    EXPECT_TRUE(fs::is_regular_file(store->blobPath("u2", hash)));
    EXPECT_TRUE(test::run(io, store->remove("u1", hash)));
    EXPECT_TRUE(test::run(io, store->exists("u2", hash)));
}

TEST_F(BlobStoreTest, RemoveReportsWhetherAFileWentAndKeepsDirectories) {
    // Removing a blob that is not there is an ordinary false, not an error, even when the user has
    // no folder yet.
    EXPECT_FALSE(test::run(io, store->remove("u1", hash)));
    test::run(io, store->put("u1", hash, data));
    EXPECT_TRUE(test::run(io, store->remove("u1", hash)));
    EXPECT_FALSE(test::run(io, store->exists("u1", hash)));
    EXPECT_FALSE(test::run(io, store->remove("u1", hash)));
    fs::path leaf = dir / "users" / "u1" / "blobs" / hash.substr(0, 2) / hash.substr(2, 2);
    EXPECT_TRUE(fs::is_directory(leaf));
    EXPECT_EQ(entriesIn(leaf), 0u);
}

TEST_F(BlobStoreTest, OpenBlobFileReadsRanges) {
    EXPECT_FALSE(test::run(io, store->openBlobFile("u1", hash)).has_value());
    test::run(io, store->put("u1", hash, data));
    auto f = test::run(io, store->openBlobFile("u1", hash));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size(), static_cast<std::int64_t>(data.size()));
    std::uint8_t buf[64];
    // "ciphertext bytes" has 16 bytes and its second word starts at offset 11, so 5 bytes reach
    // exactly to the end.
    ASSERT_EQ(f->readAt(11, buf, 5), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "bytes");
    // Asking for 64 bytes from offset 11 gives a short read of 16 - 11 = 5. A read starting at the
    // end, offset 16, gives 0 and no error.
    EXPECT_EQ(f->readAt(11, buf, sizeof buf), data.size() - 11);
    EXPECT_EQ(f->readAt(static_cast<std::int64_t>(data.size()), buf, sizeof buf), 0u);
}

// A read from the page cache gives the same bytes as a plain read, or
// nothing: never a wait for the disk. Bytes evicted from the cache (here on a
// file system that honours the hint) must come back as nothing.
TEST_F(BlobStoreTest, CachedReadsGiveTheBytesOrNothing) {
    test::run(io, store->put("u1", hash, data));
    auto f = test::run(io, store->openBlobFile("u1", hash));
    ASSERT_TRUE(f.has_value());
    std::uint8_t buf[64];
    std::uint8_t hot[64];
    ASSERT_EQ(f->readAt(0, hot, sizeof hot), data.size());  // now surely cached
    // No value is a permitted answer even for bytes just read, so the contents are checked only
    // when something came back.
    if (auto got = f->readCachedAt(11, buf, 5)) {
        ASSERT_EQ(*got, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "bytes");
    }
    // At the end of the file a value of 0 means that there is nothing more to read, while no value
    // means that the cache could not answer. Callers must keep the two apart.
    if (auto got = f->readCachedAt(static_cast<std::int64_t>(data.size()), buf, sizeof buf)) {
        EXPECT_EQ(*got, 0u);
    }

    // A length of 0 covers the file from the offset to its end. The call returns an error number
    // directly instead of setting errno, and the kernel may ignore the advice, hence the two
    // permitted outcomes below.
    ASSERT_EQ(::posix_fadvise(f->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
    if (auto got = f->readCachedAt(0, buf, sizeof buf)) {
        ASSERT_EQ(*got, data.size());  // the file system kept (or cannot drop) its pages
        EXPECT_EQ(Bytes(buf, buf + *got), data);
    }
    // The plain read has to deliver the full contents whatever the cache still holds; it is the
    // way out when the cached read gives nothing.
    EXPECT_EQ(f->readAt(0, buf, sizeof buf), data.size());
    EXPECT_EQ(Bytes(buf, buf + data.size()), data);
}

TEST_F(BlobStoreTest, DeleteUserDataRemovesOnlyThatUsersTree) {
    test::run(io, store->put("u1", hash, data));
    test::run(io, store->put("u2", hash, data));
    // Another upload's spool file may be lying here during a wipe, so the temporary folder must
    // come through untouched.
    fs::create_directories(store->tmpDir());
    files::writeFileSynced(store->tmpDir() / "keep.tmp", bytesOf("x"));

    test::run(io, store->deleteUserData("u1"));
    EXPECT_FALSE(fs::exists(dir / "users" / "u1"));
    EXPECT_TRUE(test::run(io, store->exists("u2", hash)));
    EXPECT_TRUE(fs::exists(store->tmpDir() / "keep.tmp"));
    EXPECT_NO_THROW(test::run(io, store->deleteUserData("u1")));  // nothing left to delete
}

// The store remembers which folders it has flushed; a folder that goes, by a
// wipe or behind its back, is made (and flushed) again by the next upload.
TEST_F(BlobStoreTest, UploadsAfterTheirFoldersWentMakeThemAgain) {
    // The removals differ in what the store can know: the first goes through it, the other two
    // happen without its knowledge. The last one takes away just the innermost folder and leaves
    // its parents standing.
    const std::vector<std::pair<std::string, std::function<void()>>> removals{
        {"wipe", [&] { test::run(io, store->deleteUserData("u1")); }},
        {"user folder removed outside", [&] { fs::remove_all(dir / "users" / "u1"); }},
        {"blob folder removed outside", [&] { fs::remove_all(store->blobPath("u1", hash).parent_path()); }},
    };
    // Both ways into the store: bytes held in memory, and a spool file.
    const std::vector<std::pair<std::string, std::function<PutResult()>>> stores{
        {"held", [&] { return test::run(io, store->put("u1", hash, data)); }},
        {"spooled",
         [&] {
             const fs::path spool = store->newSpoolPath(hash);
             files::writeFileSynced(spool, data);
             // The hash is passed twice: first as the address wanted, then as the digest of the
             // spooled bytes.
             return test::run(io, store->adoptSpool("u1", hash, spool, hash, static_cast<std::int64_t>(data.size())));
         }},
    };
    for (const auto& [way, put] : stores) {
        for (const auto& [removal, remove] : removals) {
            const std::string name = way + ", " + removal;
            // The first put creates the folders and lets the store remember them. The one after
            // the removal is the real test, as relying on that memory would make it fail.
            ASSERT_EQ(put().outcome, PutOutcome::created) << name;
            remove();
            ASSERT_FALSE(fs::exists(store->blobPath("u1", hash))) << name;
            EXPECT_EQ(put().outcome, PutOutcome::created) << name;
            EXPECT_EQ(files::readFile(store->blobPath("u1", hash)), data) << name;
            // Clears the blob so that the next round's first put reports created again and not
            // alreadyExists.
            test::run(io, store->deleteUserData("u1"));
        }
    }
    EXPECT_EQ(entriesIn(store->tmpDir()), 0u);
}

TEST_F(BlobStoreTest, RelativeRootGivesTheSamePathsAsItsAbsoluteForm) {
    fs::path cwd = fs::current_path();
    fs::create_directories(dir / "a");
    fs::current_path(dir / "a");
    // Taken from dir/a, the path steps up and back into a, then into x and out again, and ends at
    // dir/a/store. There is no folder x, so the path has to be resolved by its text alone.
    BlobStore rel("./../a//x/../store/");
    // The working directory belongs to the whole process and is put back before the paths are
    // compared. That they still match shows that the root was made absolute during construction.
    fs::current_path(cwd);
    BlobStore abs((dir / "a" / "store").string());
    EXPECT_EQ(rel.root(), "./../a//x/../store/");
    EXPECT_EQ(rel.rootAbs(), dir / "a" / "store");
    EXPECT_EQ(rel.blobPath("u1", hash), abs.blobPath("u1", hash));
    EXPECT_EQ(rel.tmpDir(), abs.tmpDir());
    EXPECT_FALSE(fs::exists(dir / "a" / "store"));  // construction creates nothing
}

TEST_F(BlobStoreTest, SpoolPathsAreUniqueAndNamedAfterTheHash) {
    std::set<fs::path> seen;
    for (int i = 0; i < 2000; ++i) {
        fs::path p = store->newSpoolPath(hash);
        EXPECT_EQ(p.parent_path(), store->tmpDir());
        std::string name = p.filename().string();
        // rfind with position 0 matches at the start alone, so this is a test for the prefix.
        EXPECT_EQ(name.rfind(hash + ".", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
        EXPECT_TRUE(seen.insert(p).second) << name;
    }
    // Asking for a spool path also creates the folder, so a caller can open the file straight
    // away.
    EXPECT_TRUE(fs::is_directory(store->tmpDir()));
}

TEST_F(BlobStoreTest, AdoptSpoolOutcomesAlwaysConsumeTheSpool) {
    // Names the spool after the digest of its own body, which need not be the address it is later
    // adopted under.
    auto spool = [&](const Bytes& body) {
        fs::path p = store->newSpoolPath(crypto::sha256Hex(body));
        files::writeFileSynced(p, body);
        return p;
    };
    const auto size = static_cast<std::int64_t>(data.size());

    fs::path s1 = spool(data);
    auto r = test::run(io, store->adoptSpool("u1", hash, s1, hash, size));
    EXPECT_EQ(r.outcome, PutOutcome::created);
    EXPECT_EQ(r.size, size);
    EXPECT_FALSE(fs::exists(s1));
    EXPECT_EQ(files::readFile(store->blobPath("u1", hash)), data);

    fs::path s2 = spool(data);
    EXPECT_EQ(test::run(io, store->adoptSpool("u1", hash, s2, hash, size)).outcome, PutOutcome::alreadyExists);
    // The blob was already there and the spool was not needed, but it is deleted all the same. The
    // caller has nothing to clean up after any of these outcomes.
    EXPECT_FALSE(fs::exists(s2));

    const Bytes wrong = bytesOf("tampered");
    fs::path s3 = spool(wrong);
    const std::string wanted = crypto::sha256Hex(bytesOf("wanted"));
    try {
        // The bytes' real digest is passed along with the wanted one, and the two differ; 8 is the
        // length of "tampered".
        test::run(io, store->adoptSpool("u2", wanted, s3, crypto::sha256Hex(wrong), 8));
        ADD_FAILURE() << "accepted";
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.expected, wanted);
        EXPECT_EQ(e.actual, crypto::sha256Hex(wrong));
    }
    EXPECT_FALSE(fs::exists(s3));
    // The mismatch is found before the user's folder is made, so the failed upload leaves no trace
    // of u2.
    EXPECT_FALSE(fs::exists(dir / "users" / "u2"));

    fs::path s4 = spool(data);
    // The digests agree here, which leaves the colon in the user id as the one reason to refuse.
    // The spool must go in this case too.
    EXPECT_THROW(test::run(io, store->adoptSpool("u:2", hash, s4, hash, size)), InvalidAddressError);
    EXPECT_FALSE(fs::exists(s4));
    EXPECT_FALSE(fs::exists(dir / "users" / "u:2"));
    EXPECT_EQ(entriesIn(store->tmpDir()), 0u);
}

TEST_F(BlobStoreTest, RemoveStaleSpoolFilesEmptiesOnlyTheTemporaryFolder) {
    EXPECT_NO_THROW(store->removeStaleSpoolFiles());  // no .tmp yet
    test::run(io, store->put("u1", hash, data));
    // Stands for an upload cut short: the contents do not match the hash in the name.
    files::writeFileSynced(store->newSpoolPath(hash), bytesOf("half"));
    // This name does not start with a hash and is removed as well, so the cleanup does not depend
    // on the naming of spool files. Uploads in progress would lose their spools to it.
    files::writeFileSynced(store->tmpDir() / "other.tmp", bytesOf("x"));
    store->removeStaleSpoolFiles();
    EXPECT_TRUE(fs::is_directory(store->tmpDir()));
    EXPECT_EQ(entriesIn(store->tmpDir()), 0u);
    EXPECT_TRUE(test::run(io, store->exists("u1", hash)));
}
