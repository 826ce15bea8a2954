// The JSON body of POST /ryx/pair, the one request an unpaired stranger sends.
#include "fuzz_support.h"
#include "transport/pair_request.h"
#include "transport/signature_verifier.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    if (size > 65536) return 0;  // the frame answers 413 before the body is parsed
    try {
        const auto parsed = parsePairRequest(fuzz::bytes(data, size));
        if (const auto* fields = std::get_if<PairRequestFields>(&parsed)) {
            fuzz::check(fields->code.size() == 6, "a six-digit code");
            fuzz::check(isValidNodeId(fields->nodeId), "a valid node id");
            fuzz::check(fields->peerKey.starts_with("ed25519:") && fields->peerKey.size() <= 64, "a key text");
        }
    } catch (const ArgumentError&) {
        // "qr_secret" or "pin" of another type: the frame answers 500.
    }
    return 0;
}
