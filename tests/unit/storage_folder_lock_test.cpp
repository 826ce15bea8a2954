/*
 * Checks that a StorageFolderLock keeps out a second holder within the same process, creates
 * missing parent folders and frees the folder when it is destroyed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "storage/storage_folder_lock.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

TEST(StorageFolderLock, ASecondHolderIsRefusedWithTheFolderNamedUntilTheFirstLetsGo) {
    test::TempDir tmp;
    const fs::path folder = tmp.path() / "new" / "storage";
    // Held in an optional so that reset() can release it in the middle of the test.
    std::optional<StorageFolderLock> first(std::in_place, folder);
    EXPECT_TRUE(fs::is_directory(folder));
    struct stat st {};
    ASSERT_EQ(::stat((folder / StorageFolderLock::fileName).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    try {
        StorageFolderLock second(folder);
        FAIL() << "a second lock on the same folder was granted";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("уже используется"), std::string::npos) << e.what();
    }
    // Another folder is independent.
    StorageFolderLock other(tmp.path() / "other");

    first.reset();
    EXPECT_NO_THROW(StorageFolderLock again(folder));
}
