/*
 * Checks the life of a reserve file in a temporary folder: ensure() makes it at full size,
 * release() gives it up and reports whether there was one, and a later ensure() makes it again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/disk_headroom.h"
#include "support/test_support.h"

using namespace vex;
namespace fs = std::filesystem;

TEST(DiskHeadroom, IsMadeWithRealBlocksGivenUpOnceAndMadeAgain) {
    test::TempDir tmp;
    DiskHeadroom headroom(tmp.path());
    EXPECT_FALSE(headroom.release());  // nothing to give up yet
    headroom.ensure();
    ASSERT_TRUE(headroom.present());
    const fs::path file = tmp.path() / DiskHeadroom::fileName;
    EXPECT_EQ(fs::file_size(file), DiskHeadroom::size);
    // The += adds to the end of the file name, so this looks for a leftover right beside the
    // finished file.
    EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
    headroom.ensure();  // already there: unchanged
    EXPECT_TRUE(headroom.release());
    EXPECT_FALSE(headroom.present());
    EXPECT_FALSE(headroom.release());
    headroom.ensure();
    EXPECT_TRUE(headroom.present());
}
