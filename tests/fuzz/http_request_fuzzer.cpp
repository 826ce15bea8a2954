// The head of an HTTP request as it arrives on the node's port: the request
// line and headers through the HTTP parser under the server's header limit,
// then the target's path segments and query, the signature headers and the
// range header as the route table reads them.
#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "transport/byte_range.h"
#include "transport/ryx_handlers.h"
#include "transport/signature_verifier.h"
#include "util/errors.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vex;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);  // as the server
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec || n == 0) break;
        used += n;
    }
    if (ec || !parser.is_header_done()) return 0;
    const auto& req = parser.get();
    try {
        const RyxRequest request = RyxHandlers::parse(std::string(req.method_string()), std::string(req.target()));
        fuzz::check(!request.segments.empty(), "a target has at least one segment");
    } catch (const BadRequest&) {
        // answered 400 by the connection
    }
    const HeaderLookup lookup = [&req](std::string_view name) {
        std::vector<std::string> values;
        for (auto [it, end] = req.equal_range(name); it != end; ++it) values.emplace_back(it->value());
        return values;
    };
    try {
        if (auto headers = extractSignatureHeaders(lookup)) fuzz::check(!headers->nodeId.empty(), "a node id");
    } catch (const std::exception&) {
        // a repeated signature header: the frame answers 500
    }
    if (auto range = req.find(http::field::range); range != req.end())
        (void)_parseByteRange(std::string_view(range->value().data(), range->value().size()), 1000);
    return 0;
}
