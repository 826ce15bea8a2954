#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "services/settings_file.h"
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
        file = dir / "config" / "vex-storage" / "settings.json";
        store = std::make_unique<PreferencesStore>(file);
    }

    std::string fileText() const { return asString(files::readFile(file)); }
    void writeRaw(const std::string& text) {
        fs::create_directories(file.parent_path());
        files::writeFileSynced(file, asBytes(text));
    }

    test::TempDir tmp;
    fs::path dir = tmp.path();
    fs::path file;
    std::unique_ptr<PreferencesStore> store;
};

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
    expectDefaults(loadSettings(*store));
    EXPECT_FALSE(fs::exists(file));  // reading creates nothing
    writeRaw("{}");
    expectDefaults(loadSettings(*store));
}

TEST_F(AppSettingsTest, ConfiguredNeedsOnboardingAndANonEmptyFolder) {
    struct Case {
        std::optional<std::string> root;
        bool onboarded;
        bool configured;
    };
    const Case cases[] = {
        {std::nullopt, true, false},
        {"", true, false},
        {"/srv/vex", false, false},
        {"/srv/vex", true, true},
    };
    for (const auto& c : cases) {
        clearSettings(*store);
        if (c.root) store->setString("allowed_root", *c.root);
        store->setBool("onboarded", c.onboarded);
        EXPECT_EQ(loadSettings(*store).isConfigured(), c.configured)
            << c.root.value_or("<missing>") << " onboarded=" << c.onboarded;
    }
}

TEST_F(AppSettingsTest, SaveWritesTheWholeValueAndKeepsOtherKeys) {
    store->setString("unrelated", "kept");
    AppSettings s;
    s.allowedRoot = "/srv/vex";
    s.port = 8080;
    s.onboarded = true;
    s.localOnly = false;
    saveSettings(*store, s);
    EXPECT_EQ(fileText(),
              R"({"unrelated":"kept","allowed_root":"/srv/vex","port":8080,"onboarded":true,)"
              R"("minimize_to_tray":true,"pairing_pin_enabled":false,"open_pairing_enabled":false,)"
              R"("local_network_only":false})");
    EXPECT_EQ(loadSettings(*store), s);

    s.minimizeToTray = false;
    s.setPairingPin("hash==", "salt==");
    s.port = 70000;  // the range is the service's business
    saveSettings(*store, s);
    EXPECT_EQ(loadSettings(*store), s);

    // A value without a folder or PIN removes those keys.
    s.allowedRoot.reset();
    s.pinHash.reset();
    s.pinSalt.reset();
    saveSettings(*store, s);
    EXPECT_EQ(loadSettings(*store), s);
    EXPECT_EQ(fileText().find("allowed_root"), std::string::npos);
    EXPECT_EQ(fileText().find("pairing_pin_hash"), std::string::npos);
    EXPECT_EQ(store->getString("unrelated"), "kept");
}

TEST(AppSettingsRules, PinAndOpenPairingExcludeEachOther) {
    using Op = std::function<void(AppSettings&)>;
    const Op pin = [](AppSettings& s) { s.setPairingPin("h", "s"); };
    const Op openOn = [](AppSettings& s) { s.setOpenPairing(true); };
    const Op openOff = [](AppSettings& s) { s.setOpenPairing(false); };
    const Op pinOff = [](AppSettings& s) { s.pinEnabled = false; };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        bool pinEnabled;
        bool openPairing;
        bool hashStored;
    };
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
        AppSettings s;
        for (const auto& op : c.ops) op(s);
        EXPECT_EQ(s.pinEnabled, c.pinEnabled);
        EXPECT_EQ(s.openPairing, c.openPairing);
        EXPECT_EQ(s.pinHash.has_value(), c.hashStored);
        EXPECT_EQ(s.pinSalt.has_value(), c.hashStored);
    }
}

TEST_F(AppSettingsTest, ClearRemovesTheSettingsKeysOnly) {
    AppSettings s;
    s.allowedRoot = "/srv/vex";
    s.onboarded = true;
    s.minimizeToTray = false;
    s.setPairingPin("h", "s");
    s.blobBackend.kind = BlobBackendSettings::kS3;
    s.blobBackend.bucket = "b";
    saveSettings(*store, s);
    store->setString("unrelated", "kept");
    clearSettings(*store);
    expectDefaults(loadSettings(*store));
    EXPECT_EQ(fileText(), R"({"unrelated":"kept"})");
}

TEST_F(AppSettingsTest, DamagedFileIsReportedAndLeftUntouched) {
    for (const std::string text : {"not json", "[1,2]", "", "\"x\"", "{\"port\":1", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        writeRaw(text);
        try {
            loadSettings(*store);
            ADD_FAILURE() << "loaded";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        EXPECT_THROW(saveSettings(*store, AppSettings::defaults()), FormatError);
        EXPECT_THROW(clearSettings(*store), FormatError);
        EXPECT_EQ(fileText(), text);
    }
}

TEST_F(AppSettingsTest, WrongValueTypesAreFormatErrors) {
    writeRaw(R"({"port":"7345","onboarded":1,"allowed_root":5,"local_network_only":true})");
    EXPECT_THROW(loadSettings(*store), FormatError);
    EXPECT_THROW(store->getBool("onboarded"), FormatError);
    EXPECT_THROW(store->getString("allowed_root"), FormatError);
    EXPECT_EQ(store->getBool("local_network_only"), true);
    writeRaw(R"({"port":4294967296})");
    EXPECT_THROW(loadSettings(*store), FormatError);
}

TEST_F(AppSettingsTest, EachWriteReplacesTheFileAtomically) {
    AppSettings s;
    s.allowedRoot = "/srv/vex";
    saveSettings(*store, s);
    EXPECT_TRUE(fs::is_regular_file(file));  // its folder was created
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the PIN hash

    // A writer that rewrote the file in place would change this second name too.
    const std::string before = fileText();
    fs::path oldName = dir / "old.json";
    fs::create_hard_link(file, oldName);
    s.port = 8000;
    saveSettings(*store, s);
    EXPECT_EQ(asString(files::readFile(oldName)), before);
    EXPECT_EQ(loadSettings(*store).port, 8000);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // Saving what is there already writes nothing.
    fs::remove(oldName);
    fs::create_hard_link(file, oldName);
    saveSettings(*store, s);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
}

TEST(AppSettingsRules, UsablePortsAreTheUnprivilegedOnes) {
    for (const auto& [port, usable] : std::vector<std::pair<long long, bool>>{
             {0, false}, {1023, false}, {1024, true}, {7345, true}, {65535, true}, {65536, false}, {-1, false}}) {
        EXPECT_EQ(AppSettings::isUsablePort(port), usable) << port;
    }
}

TEST(PreferencesStorePath, FollowsXdgConfigHome) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg"), home("HOME", "/home/someone");
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/cfg/vex-storage/settings.json"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/home/someone/.config/vex-storage/settings.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(PreferencesStore::defaultPath(), fs::path("/home/someone/.config/vex-storage/settings.json"));
    EXPECT_EQ(PreferencesStore().path(), fs::path("/home/someone/.config/vex-storage/settings.json"));
}
