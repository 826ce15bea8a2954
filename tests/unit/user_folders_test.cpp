/*
 * Runs one table of values through the three XDG folder lookups, giving all three variables the
 * same value in each row, so that the config, data and runtime answers are held to one rule.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/user_folders.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

struct FolderCase {
    const char* value;  // of the XDG variable; nullptr: unset
    const char* config;
    const char* data;
    // Has no fallback under HOME, unlike the other two: nullopt where the variable does not count.
    std::optional<fs::path> runtime;
};

}  // namespace

// An absolute value wins; an empty or relative one counts as unset.
TEST(UserFolders, FollowTheXdgRules) {
    // A fixed HOME makes the fallback paths the same for whoever runs the test.
    test::ScopedEnv home("HOME", "/home/someone");
    const std::vector<FolderCase> cases{
        {"/x", "/x", "/x", fs::path("/x")},
        {"relative/x", "/home/someone/.config", "/home/someone/.local/share", std::nullopt},
        {"", "/home/someone/.config", "/home/someone/.local/share", std::nullopt},
        {nullptr, "/home/someone/.config", "/home/someone/.local/share", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown = c.value ? c.value : "(unset)";
        test::ScopedEnv config("XDG_CONFIG_HOME", c.value), data("XDG_DATA_HOME", c.value),
            runtime("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ(configHome(), fs::path(c.config)) << shown;
        EXPECT_EQ(dataHome(), fs::path(c.data)) << shown;
        EXPECT_EQ(runtimeFolder(), c.runtime) << shown;
    }
}
