/*
 * Pins down two mappings from a failure to an HTTP answer. One takes a caught exception and gives
 * a kind of answer, with a JSON reply for some kinds; the other takes a Boost error code from
 * reading a header and gives a bare status or none. Both are tables run through a loop, and
 * SCOPED_TRACE names the row that fails. No connection is opened: the failures are built by hand
 * and passed straight to the functions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "transport/error_status.h"
#include "transport/ryx_handlers.h"
#include "util/errors.h"

using namespace vex;
namespace http = boost::beast::http;

namespace {

// Throws e and catches it again to get an exception_ptr, the form answerFor() takes. A template,
// so that a value such as 42, which is no exception class, goes the same way.
template <typename E>
std::exception_ptr thrown(E e) {
    try {
        throw e;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

// What the phone sees for each way a request can fail before its answer.
TEST(ErrorStatus, AnswersEachFailureKindAsThePhonesExpect) {
    using Kind = FailureAnswer::Kind;
    // Both bodies are compared as whole strings, so key order and spacing count too.
    const std::string tooLarge = R"({"error":"payload_too_large","detail":"request body exceeds limit"})";
    // The four unexpected failures share this body, so words such as "disk gone" or "boom" do not
    // reach the phone.
    const std::string internal = R"({"error":"internal","detail":"internal server error"})";
    struct Case {
        const char* name;
        std::exception_ptr failure;
        Kind kind;
        unsigned status;  // of the reply, for Kind::reply
        std::string json;
        bool unexpected;
    };
    const Case cases[] = {
        {"too large", thrown(PayloadTooLarge{}), Kind::reply, 413, tooLarge, false},
        {"connection lost", thrown(ConnectionLost{}), Kind::hangUp, 0, "", false},
        {"bad request", thrown(BadRequest{}), Kind::badRequest, 0, "", false},
        {"state error", thrown(StateError("disk gone")), Kind::reply, 500, internal, true},
        {"argument error", thrown(ArgumentError("odd")), Kind::reply, 500, internal, true},
        {"runtime error", thrown(std::runtime_error("boom")), Kind::reply, 500, internal, true},
        {"not an exception class", thrown(42), Kind::reply, 500, internal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FailureAnswer answer = answerFor(c.failure);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.unexpected, c.unexpected);
        // Rows of the other kinds hold 0 and an empty string, which are not compared.
        if (c.kind != Kind::reply) continue;
        EXPECT_EQ(answer.reply.status, c.status);
        EXPECT_EQ(answer.reply.json, c.json);
        EXPECT_FALSE(answer.reply.download);
    }
    EXPECT_EQ(internalErrorReply().status, 500u);
    EXPECT_EQ(internalErrorReply().json, internal);
}

// A header that cannot be read: a bare 431 or 400 when the bytes broke HTTP,
// silence when the peer merely went away.
TEST(ErrorStatus, AnswersAHeaderThatCouldNotBeRead) {
    struct Case {
        boost::system::error_code ec;
        // Empty when the peer gets no answer; in this table it is set exactly where protocolError
        // is true.
        std::optional<http::status> status;
        bool protocolError;
    };
    // end_of_stream and partial_message belong to the same http::error enum as the bad_ codes but
    // mean silence, so the error category alone cannot decide.
    const Case cases[] = {
        {http::error::header_limit, http::status::request_header_fields_too_large, true},
        {http::error::bad_target, http::status::bad_request, true},
        {http::error::bad_method, http::status::bad_request, true},
        {http::error::bad_version, http::status::bad_request, true},
        {http::error::bad_field, http::status::bad_request, true},
        {http::error::bad_content_length, http::status::bad_request, true},
        {http::error::bad_chunk, http::status::bad_request, true},
        {http::error::end_of_stream, std::nullopt, false},
        {http::error::partial_message, std::nullopt, false},
        {boost::beast::error::timeout, std::nullopt, false},
        {boost::asio::error::eof, std::nullopt, false},
        {boost::asio::error::connection_reset, std::nullopt, false},
        {boost::asio::error::operation_aborted, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        EXPECT_EQ(headerFailureStatus(c.ec), c.status);
        EXPECT_EQ(isHttpProtocolError(c.ec), c.protocolError);
    }
}
