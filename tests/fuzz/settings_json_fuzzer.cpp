// The user's settings.json, read as the node reads it at every start.
#include "fuzz_support.h"
#include "services/settings_file.h"
#include "services/preferences_store.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    const auto& file = fuzz::writeScratch("settings.json", data, size);
    try {
        PreferencesStore store(file);
        const AppSettings settings = loadSettings(store);
        (void)settings.isConfigured();
    } catch (const FormatError&) {
        // A damaged file or a key of the wrong type: the node shows the error.
    }
    return 0;
}
