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
        for (const auto& param : parsed->params()) {
            // The last occurrence wins.
            if (param.key == "user_id") request.userIdParam = param.has_value ? param.value : std::string();
        }
    }
    return request;
}

}  // namespace vex
