/*
 * Turns a status and a JSON object into a non-download Reply; error answers take the same path.
 */
#include "transport/ryx_reply.h"

#include <boost/json/serialize.hpp>

namespace vex {

Reply jsonReply(unsigned status, const boost::json::object& body) {
    Reply reply;
    reply.status = status;
    reply.json = boost::json::serialize(body);
    return reply;
}

Reply errorReply(unsigned status, std::string_view error, std::string_view detail) {
    boost::json::object body;
    // Insertion order is kept in the text, so error precedes detail.
    body["error"] = error;
    body["detail"] = detail;
    return jsonReply(status, body);
}

}  // namespace vex
