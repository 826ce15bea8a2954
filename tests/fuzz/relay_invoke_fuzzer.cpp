// One message from the relay's WebSocket; the first byte says text or binary.
#include "fuzz_support.h"
#include "net/relay_invoke.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    if (size == 0) return 0;
    const bool isText = (data[0] & 1) != 0;
    const RelayIncoming in = RelayInvoke::_onMessage(fuzz::text(data + 1, size - 1), isText);
    if (in.kind == RelayIncoming::Kind::invoke) {
        fuzz::check(in.path.starts_with("/ryx/"), "an invoke only reaches the storage API");
        fuzz::check(in.body.size() <= RelayInvoke::maxBodyBytes, "an invoke body within its limit");
        // The answer to it can always be written.
        (void)RelayInvoke::_responseMessage(in.id, 200, in.headers, in.body);
    }
    if (in.kind == RelayIncoming::Kind::invalidInvoke) (void)RelayInvoke::_invalidInvokeResponse(in.id);
    return 0;
}
