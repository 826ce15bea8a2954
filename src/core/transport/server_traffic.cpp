/*
 * Sorts a request by method and decoded path into a fixed set of labels, so paths made up by a
 * client share "other" instead of adding names.
 */
#include "transport/server_traffic.h"

namespace vex {

std::string serverRouteLabel(const std::string& method, const std::vector<std::string>& segments) {
    if (segments.size() < 2 || segments[0] != "ryx") return "other";
    const std::string& what = segments[1];
    if (segments.size() == 2) {
        if (what == "health" && method == "GET") return "health";
        if (what == "pair" && method == "POST") return "pair";
        if (what == "usage" && method == "GET") return "usage";
        if (what == "revoke" && method == "POST") return "revoke";
        return "other";
    }
    if (segments.size() == 4 && what == "stat" && method == "GET") return "stat";
    // The last two segments are not looked at: GET /ryx/blob/u1/h1 and GET /ryx/blob/u2/h2 both
    // give "blob_get".
    if (segments.size() == 4 && what == "blob") {
        if (method == "PUT") return "blob_put";
        if (method == "GET") return "blob_get";
        if (method == "HEAD") return "blob_head";
        if (method == "DELETE") return "blob_delete";
    }
    return "other";
}

}  // namespace vex
