// meta.db.enc as found in the storage folder: parsed and decrypted with a
// fixed key; anything but a clean refusal or the right plaintext is a finding.
#include "fuzz_support.h"
#include "storage/meta_db_crypto.h"
#include "util/errors.h"

namespace vex {
class MetaDbCryptoTestAccess {
public:
    static Bytes encryptBytes(ByteView plaintext, ByteView key) { return MetaDbCrypto::_encryptBytes(plaintext, key); }
    static Bytes decryptBytes(ByteView file, ByteView key) { return MetaDbCrypto::_decryptBytes(file, key); }
    static bool looksLikeSqlite(ByteView bytes) { return MetaDbCrypto::_looksLikeSqlite(bytes); }
};
}  // namespace vex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    const Bytes key(32, 0x5a);
    const ByteView file = fuzz::bytes(data, size);
    (void)MetaDbCryptoTestAccess::looksLikeSqlite(file);
    try {
        (void)MetaDbCryptoTestAccess::decryptBytes(file, key);
    } catch (const FormatError&) {
        // Truncated, an unknown version, or a tag that does not verify.
    }
    // Whatever the input, its encryption decrypts back to it.
    const Bytes sealed = MetaDbCryptoTestAccess::encryptBytes(file, key);
    fuzz::check(sealed.size() == size + 33, "v1 layout");
    if (size > 0) fuzz::check(MetaDbCryptoTestAccess::decryptBytes(sealed, key) == Bytes(data, data + size), "round trip");
    return 0;
}
