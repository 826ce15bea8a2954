/*
 * Talks to a node over a Unix socket in lines of JSON, one object to a line. connect picks the
 * socket, call writes a request and waits for its answer, and nextEvent waits for lines the node
 * sends unasked. Both read through _readObject, which cuts whole lines out of _buffer and asks
 * _readSome for more bytes when there is none. Since whatever follows a newline stays in _buffer
 * for the next read, two reads must not overlap.
 */
#include "control/control_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "util/errors.h"
#include "util/translation.h"

namespace vex {
namespace json = boost::json;
using local = asio::local::stream_protocol;
using Kind = ControlClientError::Kind;

ControlClient::ControlClient(local::socket socket, std::string path)
    : _socket(std::move(socket)), _path(std::move(path)) {}

Task<std::unique_ptr<ControlClient>> ControlClient::connect(asio::any_io_executor executor,
                                                            std::vector<std::string> paths) {
    std::string tried;
    for (const auto& path : paths) {
        // Builds the text of the noNode error, such as "a (reason), b"; a reason is added only for
        // a path the folder check passed over.
        tried += (tried.empty() ? "" : ", ") + path;
        try {
            // A socket in someone else's folder could be anyone's: never asked.
            checkFallbackFolder(path);
        } catch (const StateError& e) {
            tried += " (" + e.message(currentLanguage()) + ")";
            continue;
        }
        local::socket socket(executor);
        auto [ec] = co_await socket.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::make_unique<ControlClient>(std::move(socket), path);
        // A permission error ends the search at once, so the later paths are not tried.
        if (ec == asio::error::access_denied || ec == boost::system::errc::operation_not_permitted)
            throw ControlClientError(Kind::denied, fillIn(translate("нет доступа к управляющему сокету %1"), {path}));
        // Missing file or folder, or a socket left by a node that is gone: try the next.
    }
    throw ControlClientError(Kind::noNode, tried);
}

std::string controlRequestLine(std::int64_t id, const std::string& command, const std::vector<std::string>& args,
                               Language language) {
    json::array jargs;
    for (const auto& a : args) jargs.emplace_back(a);
    // Serializing escapes a newline inside an argument, so the one added at the end is the only
    // one in the line.
    return json::serialize(json::object{
               {"id", id}, {"cmd", command}, {"args", std::move(jargs)}, {"language", languageCode(language)}}) +
           "\n";
}

Task<json::value> ControlClient::call(const std::string& command, const std::vector<std::string>& args) {
    const std::int64_t id = _nextId++;
    // The node answers in this program's language.
    const std::string line = controlRequestLine(id, command, args, currentLanguage());
    auto [ec, n] = co_await asio::async_write(_socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
        // The node may have said why before it closed (too many clients): that is the answer to show.
        json::object refusal;
        // The write has failed, but bytes the node sent earlier may still be readable. If no
        // object can be read, whatever the cause, the caller gets closed with the write's own
        // error.
        try {
            refusal = co_await _readObject(_deadlines.stall);
        } catch (const ControlClientError&) {
            throw ControlClientError(Kind::closed, fillIn(translate("узел закрыл соединение: %1"), {ec.message()}));
        }
        co_return _resultOf(refusal, id);
    }
    co_return _resultOf(co_await _readObject(_deadlines.answer), id);
}

// ok is judged before id, so a refusal whose id is null is thrown with its own text and not as an
// answer to another request.
json::value ControlClient::_resultOf(const json::object& answer, std::int64_t id) {
    const json::value* idValue = answer.if_contains("id");
    const json::value* ok = answer.if_contains("ok");
    if (!ok || !ok->is_bool()) throw ControlClientError(Kind::protocol, translate("ответ узла без поля ok"));
    if (!ok->as_bool()) {
        const json::value* error = answer.if_contains("error");
        const json::value* refused = answer.if_contains("refused");
        std::string text = error && error->is_string() ? std::string(error->as_string()) : translate(
            "ошибка без описания");
        // A missing or non-boolean "refused" counts as a failure of the command.
        const bool isRefusal = refused && refused->is_bool() && refused->as_bool();
        throw ControlClientError(isRefusal ? Kind::refused : Kind::failed, std::move(text));
    }
    // A refusal that names no request (a line too long, too many clients) has id null.
    if (!idValue || !idValue->is_int64() || idValue->as_int64() != id)
        throw ControlClientError(Kind::protocol, translate("ответ узла на другой запрос"));
    // A success without a result is valid and gives null.
    const json::value* result = answer.if_contains("result");
    return result ? *result : json::value(nullptr);
}

// Waits without a limit for the first byte. A connection that ends in the middle of a line also
// gives nullopt, and the partial line is not delivered.
Task<std::optional<json::object>> ControlClient::nextEvent() {
    try {
        json::object event = co_await _readObject(std::nullopt);
        co_return event;
    } catch (const ControlClientError& e) {
        if (e.kind == Kind::closed) co_return std::nullopt;
        throw;
    }
}

void ControlClient::close() {
    boost::system::error_code ignored;
    _socket.close(ignored);
}

Task<json::object> ControlClient::_readObject(std::optional<std::chrono::milliseconds> firstByte) {
    for (;;) {
        // One read may bring several lines or part of one. With {"a":1}, a newline and {"b" in the
        // buffer, the first object is returned at once, and the next call starts in the middle of
        // a line.
        const auto newline = _buffer.find('\n');
        if (newline != std::string::npos) {
            const std::string line = _buffer.substr(0, newline);
            _buffer.erase(0, newline + 1);
            boost::system::error_code parseError;
            json::value value = json::parse(line, parseError);
            if (parseError || !value.is_object()) throw ControlClientError(Kind::protocol, translate(
                "ответ узла не является JSON"));
            co_return std::move(value.as_object());
        }
        // Checked only while no newline has been found, before each read, so the buffer can pass
        // the limit by up to one chunk.
        if (_buffer.size() >= kMaxLine) throw ControlClientError(Kind::protocol, translate(
            "слишком длинный ответ узла"));
        // Leftover bytes mean that a line has begun, so the stall limit replaces the caller's,
        // even where the caller set none.
        const bool midLine = !_buffer.empty();
        co_await _readSome(midLine ? std::optional(_deadlines.stall) : firstByte, midLine);
    }
}

Task<std::size_t> ControlClient::_readSome(std::optional<std::chrono::milliseconds> limit, bool midLine) {
    // The timer cancels the read; the flag outlives this frame, since the
    // timer's handler may run after it.
    auto expired = std::make_shared<bool>(false);
    std::optional<asio::steady_timer> timer;
    if (limit) {
        timer.emplace(_socket.get_executor());
        timer->expires_after(*limit);
        timer->async_wait([expired, socket = &_socket](const boost::system::error_code& ec) {
            // An error here means the timer was cancelled because the read finished first.
            if (ec) return;
            *expired = true;
            boost::system::error_code ignored;
            socket->cancel(ignored);
        });
    }
    char chunk[65536];
    auto [ec, n] = co_await _socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Left running, the timer would cancel a later read on this socket.
    if (timer) timer->cancel();
    // Tested before ec, because a read cancelled by the timer also ends with an error and would be
    // reported as closed. The flag is set only by the timer, so limit holds a value here.
    if (*expired) {
        // Rounds up to whole seconds: 1500 ms gives 2, 10000 ms gives 10.
        const std::string seconds = std::to_string((limit->count() + 999) / 1000);
        throw ControlClientError(Kind::timedOut,
                                 fillIn(midLine ? translate("ответ узла оборвался: он молчит посреди строки уже %1 с")
                                                : translate("узел не ответил за %1 с"),
                                        {seconds}));
    }
    if (ec) throw ControlClientError(Kind::closed, translate("узел закрыл соединение, не ответив"));
    _buffer.append(chunk, n);
    co_return n;
}

}  // namespace vex
