// The legacy identity file keys.json in the storage folder.
#include "fuzz_support.h"
#include "storage/secure_key_store.h"
#include "util/errors.h"

namespace vex {
class SecureKeyStoreTestAccess {
public:
    static Bytes readSeedFile(const std::filesystem::path& file) { return SecureKeyStore::_readSeedFile(file); }
};
}  // namespace vex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    const auto& file = fuzz::writeScratch("keys.json", data, size);
    try {
        const Bytes seed = SecureKeyStoreTestAccess::readSeedFile(file);
        fuzz::check(seed.size() == 32, "a seed is 32 bytes");
    } catch (const StateError&) {
        // "legacy storage identity file is invalid" / "... is corrupt"
    }
    return 0;
}
