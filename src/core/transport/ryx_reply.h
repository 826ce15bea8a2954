#pragma once
// What a handler answers, independent of the HTTP library: a JSON body with
// its status, or a blob download (a byte range of an open file, or a 416).
// The connection turns it into the response on the wire.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace vex {

class BlobFile;

struct Reply {
    unsigned status = 200;
    std::string json;  // compact JSON text, members in insertion order

    // Downloads: content-type application/octet-stream, accept-ranges bytes.
    bool download = false;
    std::shared_ptr<BlobFile> file;  // absent on 416
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string contentRange;  // empty on a whole-file 200
};

Reply jsonReply(unsigned status, const boost::json::object& body);
// {"error": error, "detail": detail}
Reply errorReply(unsigned status, std::string_view error, std::string_view detail);

}  // namespace vex
