#pragma once
// Reading a request's body under the plan the route table chose (BodyPlan,
// ryx_handlers.h): always its length and SHA-256, its bytes where a handler
// keeps them, and an admitted upload straight into memory (a small one) or
// its spool file for as long as the storage file system keeps its free-space
// reserve (UploadRoom).
// Node loop only.
#include <cstdint>
#include <functional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "transport/connection_limits.h"
#include "transport/ryx_handlers.h"
#include "util/async.h"

namespace vex {

// The free-space accounting of one upload. An upload must leave the reserve
// of the storage file system, checked before it starts and as it goes (other
// uploads write at the same time). A look at the file system costs a system
// call, so each one also vouches for the next kRoomAhead bytes; close to the
// reserve, every piece is looked at on its own.
class UploadRoom {
public:
    // leavesReserve(bytes): whether writing `bytes` more would still leave
    // the reserve free (vex::leavesReserve for the storage folder).
    explicit UploadRoom(std::function<bool(std::uint64_t)> leavesReserve)
        : _leavesReserve(std::move(leavesReserve)) {}

    // Whether the upload may start spooling, given its declared length (0
    // when none was declared). The look vouches for the declared bytes (the
    // framing lets no more arrive), so that a small upload looks at the
    // file system once; nothing beyond them.
    bool roomToStart(std::uint64_t declared) {
        if (!_leavesReserve(declared)) return false;
        _vouchedFor = declared;
        return true;
    }
    // Whether the next `bytes` of the body may be written; a look at the
    // file system only when the bytes are not vouched for already.
    bool roomFor(std::uint64_t bytes);

private:
    std::function<bool(std::uint64_t)> _leavesReserve;
    std::uint64_t _vouchedFor = 0;  // body bytes known to fit since the last look
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Reads the body of the request whose header `parser` holds, from `buffer`
// and then `stream`, under `plan`; answers a client that expects it with
// "100 Continue" first. An admitted upload (plan.spoolPath) declared no
// larger than kHeldUploadLimit is held in body.bytes (body.held); a larger
// one streams into its spool. One that would not leave the reserve, at the
// start or later, is read on and hashed but not kept: body.noRoom, no spool. Throws PayloadTooLarge when the declared length
// (before a byte is read) or the bytes read exceed plan.limit, BadRequest when
// the body's framing breaks HTTP, ConnectionLost when the peer goes away or
// stalls past kBodyStallTimeout, and a spool's write error as UploadSpool
// throws it; a partial spool file is removed on any throw. expect is called
// before every wait on the peer.
Task<RequestBody> readRequestBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                  RequestParser& parser, const BodyPlan& plan, const ExpectPeer& expect);

}  // namespace vex
