// The discovery registry's answer to a registration or heartbeat.
#include "fuzz_support.h"
#include "net/discovery_validation.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    try {
        const auto answer = discovery::decodeResponse(fuzz::text(data, size));
        (void)discovery::isTrusted(answer);
    } catch (const FormatError&) {
        // "invalid Discovery response": logged by the caller.
    }
    return 0;
}
