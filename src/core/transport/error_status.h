#pragma once
// What a request that fails gets on the wire: the HTTP layer's own failure
// kinds and the status and error body each one is answered with. Pure
// functions: they neither log nor write; the connection does both.
#include <exception>
#include <optional>

#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include "transport/ryx_reply.h"

namespace vex {

// A body over its limit; answered 413.
struct PayloadTooLarge {};
// The peer went away, timed out or broke the protocol: nothing more can be answered.
struct ConnectionLost {};

// How the connection answers a request whose reading, routing or handling threw.
struct FailureAnswer {
    enum class Kind {
        hangUp,      // ConnectionLost: the socket closes without an answer
        badRequest,  // BadRequest (ryx_handlers.h): a bare 400, then the connection closes
        reply,       // the JSON error reply below
    };
    Kind kind = Kind::reply;
    Reply reply;
    // Not one of the kinds the server expects (the connection logs it as "unhandled: ").
    bool unexpected = false;
};

// PayloadTooLarge: 413 payload_too_large; anything not named above: 500 internal.
FailureAnswer answerFor(const std::exception_ptr& failure);

// 500 {"error": "internal", "detail": "internal server error"}.
Reply internalErrorReply();

// Whether a read failed because the bytes broke HTTP, not because the peer
// went away (end of stream, a cut-off message, a timeout, a socket error).
bool isHttpProtocolError(const boost::system::error_code& ec);

// The bare answer (no body, then the connection closes) to a request header
// that could not be read: 431 over the header limit, 400 when it broke HTTP;
// absent when the peer went away or timed out.
std::optional<boost::beast::http::status> headerFailureStatus(const boost::system::error_code& ec);

}  // namespace vex
