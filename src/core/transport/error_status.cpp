/*
 * Maps failures to answers without keeping any state. Thrown exceptions are sorted by type, while
 * error codes from reading a header are sorted by category and value.
 */
#include "transport/error_status.h"

#include <boost/beast/http/error.hpp>

#include "transport/ryx_handlers.h"

namespace vex {

namespace http = boost::beast::http;

FailureAnswer answerFor(const std::exception_ptr& failure) {
    FailureAnswer answer;
    try {
        // Rethrowing recovers the exception's type for the handlers below; the pointer must not be
        // null.
        std::rethrow_exception(failure);
    } catch (const PayloadTooLarge&) {
        answer.reply = errorReply(413, "payload_too_large", "request body exceeds limit");
    } catch (const ConnectionLost&) {
        answer.kind = FailureAnswer::Kind::hangUp;
    } catch (const BadRequest&) {
        answer.kind = FailureAnswer::Kind::badRequest;
    } catch (...) {
        answer.reply = internalErrorReply();
        answer.unexpected = true;
    }
    return answer;
}

Reply internalErrorReply() { return errorReply(500, "internal", "internal server error"); }

bool isHttpProtocolError(const boost::system::error_code& ec) {
    // bad_target serves only to reach the HTTP error category; any code of that category would do.
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::optional<http::status> headerFailureStatus(const boost::system::error_code& ec) {
    // header_limit belongs to the HTTP category too, so testing it second would turn the 431 into
    // a 400.
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (isHttpProtocolError(ec)) return http::status::bad_request;
    return std::nullopt;
}

}  // namespace vex
