/*
 * Checks how application settings are loaded from, saved to and cleared from a JSON preferences
 * file. The fixture points a store at a path in a temporary folder; tests change it through the
 * settings functions or write raw text behind the store's back, then compare the loaded settings
 * or the exact file text. Between them they fix the defaults, the key order, the exclusion between
 * PIN and open pairing, the refusal of damaged files and replacement by a new file. A last test
 * covers the default path taken from the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "services/app_settings.h"
#include "services/preferences_store.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two folders above the file do not exist yet, so the first write through the store
        // has to create them.
        file = dir / "config" / "vex-storage" / "settings.json";
        store = std::make_unique<PreferencesStore>(file);
    }

    std::string fileText() const { return asString(files::readFile(file)); }
    // Bypasses the store to plant text that it would not produce itself. It creates the folders
    // because a test may call it before the store has written anything.
    void writeRaw(const std::string& text) {
        fs::create_directories(file.parent_path());
        files::writeFileSynced(file, asBytes(text));
    }

    test::TempDir tmp;
    // Initialized from tmp, so it must stay declared after it.
    fs::path dir = tmp.path();
    fs::path file;
    std::unique_ptr<PreferencesStore> store;
};

// Shared by the tests that expect a blank state: built-in defaults, a missing file, an empty
// object and a cleared store must all look the same.
void expectDefaults(const AppSettings& s) {
    EXPECT_FALSE(s.allowedRoot.has_value());
    EXPECT_EQ(s.port, 7345);
    EXPECT_FALSE(s.onboarded);
    EXPECT_TRUE(s.minimizeToTray);
    EXPECT_FALSE(s.pinHash.has_value());
    EXPECT_FALSE(s.pinSalt.has_value());
    EXPECT_FALSE(s.pinEnabled);
    EXPECT_FALSE(s.openPairing);
    EXPECT_TRUE(s.localOnly);
    EXPECT_FALSE(s.isConfigured());
}

}  // namespace

TEST_F(AppSettingsTest, EmptyStoreLoadsTheDefaults) {
    expectDefaults(AppSettings::defaults());
    expectDefaults(AppSettings::load(*store));
    EXPECT_FALSE(fs::exists(file));  // reading creates nothing
    writeRaw("{}");
    expectDefaults(AppSettings::load(*store));
}

TEST_F(AppSettingsTest, ConfiguredNeedsOnboardingAndANonEmptyFolder) {
    struct Case {
        std::optional<std::string> root;
        bool onboarded;
        bool configured;
    };
    // An empty folder counts like a missing one, and neither half is enough alone: of the four
    // rows, just "/srv/vex" with onboarding done is configured.
    const Case cases[] = {
        {std::nullopt, true, false},
        {"", true, false},
        {"/srv/vex", false, false},
        {"/srv/vex", true, true},
    };
    for (const auto& c : cases) {
        // Removes the previous row's folder, so a row without one really tests a missing key. On
        // the first pass there is no file yet, and clear must accept that.
        AppSettings::clear(*store);
        if (c.root) store->setString("allowed_root", *c.root);
        store->setBool("onboarded", c.onboarded);
        EXPECT_EQ(AppSettings::load(*store).isConfigured(), c.configured)
            << c.root.value_or("<missing>") << " onboarded=" << c.onboarded;
    }
}

TEST_F(AppSettingsTest, SaveWritesItsFourKeysInOrderAndLeavesTheRest) {
    // The arguments are folder, local-only flag and port. The onboarded flag is not passed: saving
    // sets it to true.
    AppSettings::save(*store, "/srv/vex", false, 8080);
    EXPECT_EQ(fileText(), R"({"allowed_root":"/srv/vex","port":8080,"onboarded":true,"local_network_only":false})");

    AppSettings::setMinimizeToTray(*store, false);
    AppSettings::setPairingPin(*store, "hash==", "salt==");
    // The second save comes after the tray and PIN settings, so the checks below show that it
    // overwrites its own keys and leaves theirs.
    AppSettings::save(*store, "/data/other", true, 9000);
    auto s = AppSettings::load(*store);
    EXPECT_TRUE(s.isConfigured());
    EXPECT_EQ(s.allowedRoot, "/data/other");
    EXPECT_EQ(s.port, 9000);
    EXPECT_TRUE(s.localOnly);
    EXPECT_FALSE(s.minimizeToTray);
    EXPECT_EQ(s.pinHash, "hash==");
    EXPECT_EQ(s.pinSalt, "salt==");
    EXPECT_TRUE(s.pinEnabled);

    // 70000 is above the highest TCP port, 65535, yet it must be stored and loaded unchanged.
    AppSettings::updatePort(*store, 70000);  // the range is the service's business
    AppSettings::setLocalOnly(*store, false);
    s = AppSettings::load(*store);
    EXPECT_EQ(s.port, 70000);
    EXPECT_FALSE(s.localOnly);
}

TEST_F(AppSettingsTest, PinAndOpenPairingExcludeEachOther) {
    using Op = std::function<void(PreferencesStore&)>;
    // Wrapping each setter in one function type lets a table row list a sequence of steps to
    // replay in order.
    const Op pin = [](PreferencesStore& p) { AppSettings::setPairingPin(p, "h", "s"); };
    const Op openOn = [](PreferencesStore& p) { AppSettings::setOpenPairing(p, true); };
    const Op openOff = [](PreferencesStore& p) { AppSettings::setOpenPairing(p, false); };
    const Op pinOff = [](PreferencesStore& p) { AppSettings::disablePairingPin(p); };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        bool pinEnabled;
        bool openPairing;
        bool hashStored;
    };
    // Turning one mode on switches the other off, while turning a mode off leaves the other alone.
    // In the fourth row, open is set, the PIN clears it, then the PIN goes off: both flags end
    // false. The hash and salt stay stored in each row that set a PIN.
    const Case cases[] = {
        {"pin after open", {openOn, pin}, true, false, true},
        {"open after pin", {pin, openOn}, false, true, true},
        {"open off keeps pin", {pin, openOff}, true, false, true},
        {"pin off keeps open and hash", {openOn, pin, pinOff}, false, false, true},
        {"pin off after open", {pin, openOn, pinOff}, false, true, true},
        {"open off alone", {openOff}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::clear(*store);
        for (const auto& op : c.ops) op(*store);
        auto s = AppSettings::load(*store);
        EXPECT_EQ(s.pinEnabled, c.pinEnabled);
        EXPECT_EQ(s.openPairing, c.openPairing);
        EXPECT_EQ(s.pinHash.has_value(), c.hashStored);
        EXPECT_EQ(s.pinSalt.has_value(), c.hashStored);
    }
    AppSettings::clear(*store);
    AppSettings::setPairingPin(*store, "h", "s");
    // Setting a PIN writes the open-pairing flag as an explicit false even when the key was
    // absent, so the exclusion is recorded in the file.
    EXPECT_EQ(fileText(),
              R"({"pairing_pin_hash":"h","pairing_pin_salt":"s","pairing_pin_enabled":true,"open_pairing_enabled":false})");
}

TEST_F(AppSettingsTest, ClearRemovesTheNineKeysOnly) {
    // These three calls write all nine keys: four from save, one for the tray, and four from the
    // PIN call, which includes the open-pairing flag.
    AppSettings::save(*store, "/srv/vex", false, 8080);
    AppSettings::setMinimizeToTray(*store, false);
    AppSettings::setPairingPin(*store, "h", "s");
    store->setString("unrelated", "kept");
    AppSettings::clear(*store);
    expectDefaults(AppSettings::load(*store));
    // A key that the settings do not own must survive clearing, so the file is edited and not
    // deleted.
    EXPECT_EQ(fileText(), R"({"unrelated":"kept"})");
}

TEST_F(AppSettingsTest, DamagedFileIsReportedAndLeftUntouched) {
    // The samples cover text that is not JSON, roots that are not objects, a truncated object and
    // invalid UTF-8. An empty file is damage too, unlike a missing file, which loads as defaults.
    for (const std::string text : {"not json", "[1,2]", "", "\"x\"", "{\"port\":1", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        writeRaw(text);
        try {
            AppSettings::load(*store);
            ADD_FAILURE() << "loaded";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        // Writing must refuse as well: treating the unreadable file as empty would replace
        // whatever the user could still recover from it. The text check at the end of the loop
        // confirms that it is intact.
        EXPECT_THROW(AppSettings::save(*store, "/srv/vex", true, 7345), FormatError);
        EXPECT_THROW(AppSettings::clear(*store), FormatError);
        EXPECT_EQ(fileText(), text);
    }
}

TEST_F(AppSettingsTest, WrongValueTypesAreFormatErrors) {
    writeRaw(R"({"port":"7345","onboarded":1,"allowed_root":5,"local_network_only":true})");
    // Loading stops at a wrong type, so the getters are then tried one by one. Types are checked
    // per key: the valid boolean in the same file stays readable.
    EXPECT_THROW(AppSettings::load(*store), FormatError);
    EXPECT_THROW(store->getBool("onboarded"), FormatError);
    EXPECT_THROW(store->getString("allowed_root"), FormatError);
    EXPECT_EQ(store->getBool("local_network_only"), true);
    // 4294967296 is 2^32; cut down to 32 bits it would become 0, so it has to be rejected and not
    // narrowed.
    writeRaw(R"({"port":4294967296})");
    EXPECT_THROW(AppSettings::load(*store), FormatError);
}

TEST_F(AppSettingsTest, EachWriteReplacesTheFileAtomically) {
    AppSettings::save(*store, "/srv/vex", true, 7345);
    EXPECT_TRUE(fs::is_regular_file(file));  // its folder was created
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the PIN hash

    // A writer that rewrote the file in place would change this second name too.
    const std::string before = fileText();
    fs::path oldName = dir / "old.json";
    // The link gives the current file contents a second name. Replacing the file puts new contents
    // under the original name, and the old ones stay readable here.
    fs::create_hard_link(file, oldName);
    AppSettings::updatePort(*store, 8000);
    EXPECT_EQ(asString(files::readFile(oldName)), before);
    EXPECT_EQ(AppSettings::load(*store).port, 8000);
    // One entry in the folder means that the writes left no temporary file beside the settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(PreferencesStorePath, FollowsXdgConfigHome) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg"), home("HOME", "/home/someone");
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/cfg/vex-storage/settings.json"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    // The XDG rules call for absolute paths, so a relative value is ignored and the result is the
    // same as with the variable unset.
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/home/someone/.config/vex-storage/settings.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/home/someone/.config/vex-storage/settings.json"));
    // A store built without a path uses the default one.
    EXPECT_EQ(PreferencesStore().path(), fs::path("/home/someone/.config/vex-storage/settings.json"));
}
