// Standard and URL-safe base64 as they arrive in keys, signatures, relay
// bodies, QR secrets and PIN hashes.
#include "fuzz_support.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    const auto text = fuzz::text(data, size);
    if (auto canonical = base64DecodeCanonical(text))
        fuzz::check(base64Encode(*canonical) == text, "canonical text encodes back to itself");
    if (auto loose = base64Decode(text)) {
        auto again = base64Decode(base64Encode(*loose));
        fuzz::check(again && *again == *loose, "decoded bytes survive a round trip");
    }
    if (auto url = base64UrlDecode(text)) {
        auto again = base64UrlDecode(base64UrlEncode(*url, false));
        fuzz::check(again && *again == *url, "url-safe bytes survive a round trip");
    }
    // Encoding never fails and always decodes canonically.
    auto back = base64DecodeCanonical(base64Encode(fuzz::bytes(data, size)));
    fuzz::check(back && back->size() == size, "encoded input decodes canonically");
    return 0;
}
