// Reading a request's target: the one piece of the route table that sees
// the raw text, kept apart so that it can be fuzzed on its own.
#include <boost/url/parse.hpp>

#include "transport/ryx_handlers.h"

namespace vex {

// Path segments (percent-decoded; a trailing "/" gives an empty last one)
// and the "user_id" query parameter of a request target.
RyxRequest RyxHandlers::parse(std::string method, std::string target) {
    namespace urls = boost::urls;
    RyxRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    std::string_view t = request.target;
    auto parsed = (!t.empty() && t.front() == '/') ? urls::parse_origin_form(t) : urls::parse_uri(t);
    if (!parsed) throw BadRequest{};
    std::string_view path = parsed->encoded_path();
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        request.segments.push_back(urls::pct_string_view(piece).decode());
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (parsed->has_query()) {
        // Split by hand: Boost.URL 1.81's params() iterator reads past the end
        // of some absolute-form targets with an empty query (found by fuzzing).
        std::string_view query = parsed->encoded_query();
        for (;;) {
            const auto amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const auto eq = pair.find('=');
            // The last occurrence wins; "user_id" without "=" is the empty text.
            if (urls::pct_string_view(pair.substr(0, eq)).decode() == "user_id") {
                request.queriedUserUuid = eq == std::string_view::npos
                                          ? std::string()
                                          : urls::pct_string_view(pair.substr(eq + 1)).decode();
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return request;
}

}  // namespace vex
