/*
 * Talks to an S3 store with signed, blocking HTTP or HTTPS requests. Calls on objects and the
 * bucket go through _request, which retries and turns refusals into BlobBackendUnavailable; under
 * it _once picks a connection, signs, sends and reads one answer. Object reads go another way:
 * S3ObjectReader holds its own connection and streams the body into the caller's buffers.
 * Retryable is the signal inside these layers and becomes BlobBackendUnavailable when the tries
 * run out, while errors of the local file leave as filesystem_error. Each connection has a private
 * io_context, so Beast's asynchronous operations run on the calling thread.
 */
#include "storage/s3/s3_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509_vfy.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>
#include <atomic>

#include "util/tls_client.h"
#include "storage/s3/sigv4.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr auto kS3ConnectTimeout = std::chrono::seconds(10);
// No progress for this long ends a request (a stalled store).
constexpr auto kIoTimeout = std::chrono::seconds(60);
// Connection failures and 5xx answers: tries, and the wait before the second and third.
constexpr int kAttempts = 3;
// Indexed by the number of the failed try minus one: try 1 waits 250 ms, try 2 waits 1000 ms, try
// 3 gives up. It needs kAttempts - 1 entries.
constexpr std::chrono::milliseconds kBackoff[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(1000)};
// 256 KiB: a body of 600 KiB goes out as 256, 256 and 88, and each piece gets a fresh kIoTimeout.
constexpr std::size_t kUploadChunk = 256 * 1024;
// A kept connection idle for longer is not reused (stores close idle ones).
constexpr auto kIdleReuse = std::chrono::seconds(4);
// Ids start at 1, so the 0 of an unused IdleSlot matches no client. Unlike an address, an id does
// not come back after a client is destroyed, so a later client cannot pick up its connection.
std::atomic<std::uint64_t> nextClientId{1};
// Answers read into memory: errors, listings, upload ids.
constexpr std::uint64_t kMaxReplyBody = 16 << 20;

// A failure worth another try: no connection, a broken one, or a 5xx.
struct Retryable {
    Text reason;
};

// The common network failures in words; others as the system says them.
Text networkReason(const boost::system::error_code& ec) {
    namespace e = boost::asio::error;
    if (ec == e::connection_refused) return translatable("соединение отклонено");
    if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data)
        return translatable("имя хоста не найдено");
    if (ec == e::network_unreachable || ec == e::host_unreachable) return translatable("сеть недоступна");
    if (ec == e::connection_reset || ec == e::connection_aborted || ec == e::broken_pipe || ec == e::eof ||
        ec == http::error::end_of_stream)
        return translatable("соединение оборвалось");
    if (ec == e::timed_out) return translatable("время ожидания истекло");
    return ec.message();
}

Text transportReason(const std::string& label, const boost::system::error_code& ec) {
    // Beast reports an expired expires_after with this code; the system's own timed_out goes
    // through networkReason.
    if (ec == beast::error::timeout) return translatable("хранилище %1 не ответило вовремя", {label});
    return translatable("нет связи с %1: %2", {label, networkReason(ec)});
}

// Why the server's certificate was not accepted (verify: SSL_get_verify_result).
Text certificateReason(long verify) {
    switch (verify) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return translatable("сертификат сервера выдан неизвестным центром сертификации (другой набор корневых "
                            "сертификатов задаёт переменная SSL_CERT_FILE)");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return translatable("сертификат сервера выдан на другое имя");
    case X509_V_ERR_CERT_HAS_EXPIRED: return translatable("срок действия сертификата сервера истёк");
    case X509_V_ERR_CERT_NOT_YET_VALID: return translatable("сертификат сервера ещё не действует");
    default:
        return translatable("сертификат сервера не прошёл проверку: %1", {X509_verify_cert_error_string(verify)});
    }
}

// Keeps an operation's outcome. Every operation completes into this one
// handler type, so each Beast operation is compiled once per stream type
// instead of once per call site (it was a minute and a half of build time).
struct Outcome {
    // Points into the frame of run(), which outlives the operation. Handlers are copied and moved
    // on the way, so the result has to live outside them.
    boost::system::error_code* result;
    template <class... Rest>
    void operator()(boost::system::error_code ec, Rest&&...) const {
        *result = ec;
    }
};

// Runs one asynchronous operation on the private context to its end.
template <class Start>
boost::system::error_code run(boost::asio::io_context& ioc, Start start) {
    // Stays in place if the handler is not called, so an operation that did not complete reads as
    // an error.
    boost::system::error_code result = boost::asio::error::would_block;
    start(Outcome{&result});
    // The context is stopped once a run() has used up its work. Without restart() the second
    // operation on a connection would return at once with would_block.
    ioc.restart();
    ioc.run();
    return result;
}

// Resolves the five named entities in one pass from left to right; the output is not scanned
// again.
std::string xmlUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        static const std::pair<std::string_view, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [name, c] : entities) {
            if (s.substr(i, name.size()) == name) {
                out.push_back(c);
                // The loop's ++i takes the last step. In "a&lt;b" the match is at 1 and i becomes
                // 4, so the loop goes on at 5 with 'b'.
                i += name.size() - 1;
                known = true;
                break;
            }
        }
        // An unknown entity stays as it was: the ampersand is copied here and the rest follows as
        // plain characters.
        if (!known) out.push_back('&');
    }
    return out;
}

// The text of the first <tag>...</tag> at or after from; nullopt when absent.
std::optional<std::string> xmlText(std::string_view xml, std::string_view tag, std::size_t from = 0,
                                   std::size_t* end = nullptr) {
    // The match is on the bare tag, so an element with attributes is not found.
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    // In "<Code>X</Code>" a is 0 and b is 7: the text is the one character at 6, and *end becomes
    // 14.
    const auto a = xml.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = xml.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    // Just past the closing tag, where a caller goes on to find the next element. It is left
    // untouched when nothing is found.
    if (end) *end = b + close.size();
    return xmlUnescape(xml.substr(a + open.size(), b - a - open.size()));
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// "2026-12-16T02:40:00.000Z" as seconds since the epoch (0 when unreadable).
std::int64_t parseIsoTime(const std::string& s) {
    std::tm tm{};
    // Reading stops after the whole seconds, so the fraction and the Z are ignored. Fewer than six
    // numbers make the time unreadable.
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Hashes length bytes from offset in steps of at most 1 MiB, so a large part is not held in
// memory. A range that the file does not fully cover is an error, not a shorter hash.
std::string sha256OfFileRange(const fs::path& file, std::int64_t offset, std::int64_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buf(1 << 20);
    while (length > 0) {
        const ssize_t n = ::pread(fd, buf.data(), std::min<std::int64_t>(length, buf.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the file ended before the range did. It sets no errno, so EIO stands
        // in.
        if (n <= 0) throw fs::filesystem_error("read", file, std::error_code(n < 0 ? errno : EIO, std::generic_category()));
        hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
        offset += n;
        length -= n;
    }
    return hasher.finishHex();
}

}  // namespace

// Tells whether the bucket has to go into the path. An IP address or localhost cannot take the
// bucket as a subdomain; an endpoint that cannot be parsed also gives true.
bool endpointWantsPathStyle(const std::string& endpoint) {
    auto url = boost::urls::parse_uri(endpoint);
    if (!url) return true;
    std::string host(url->host());
    // make_address takes an IPv6 address without brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec || host == "localhost";
}

// One context per client, made in the constructor for https and used by all its TLS connections.
struct S3Client::Tls {
    ssl::context ctx = makeTlsClientContext();
};

// One connection to the store with the context that drives it. _connect fills either plain or tls,
// and the other stays empty; lowest() and with() rely on that.
struct S3Client::Connection {
    // Declared first and so destroyed last: the streams below are bound to this context and must
    // go before it.
    boost::asio::io_context ioc{1};
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    beast::flat_buffer buffer;

    // The TCP layer under either stream; timeouts are set here, as the TLS stream has none of its
    // own.
    beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
    template <class F>
    auto with(F&& f) {
        // f is compiled for both stream types and must return the same type for each.
        if (tls) return f(*tls);
        return f(*plain);
    }
};

// What a request sends. It owns neither the bytes nor the path, so both must outlive the request.
// payloadHash has to be the SHA-256 of exactly the bytes or the file range sent, since it goes
// into the signature; the default fits a request without a body.
struct S3Client::Body {
    std::string_view bytes;            // in memory, or
    const fs::path* file = nullptr;    // a range of a file
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string payloadHash = sigv4::kEmptyPayloadHash;
    bool present = false;              // sends a content-length (PUT, POST)
};

struct S3Client::Response {
    unsigned status = 0;
    bool keepAlive = false;
    std::string etag;
    // -1 when the answer gave no length.
    std::int64_t contentLength = -1;
    std::string body;
};

// Splits the endpoint into what later calls need: _host and _port to connect, _hostHeader to sign
// and send. For host "store", port 9000 and bucket "b", path style gives the header "store:9000",
// the other style "b.store:9000".
S3Client::S3Client(S3Config config) : _config(std::move(config)), _id(nextClientId++) {
    auto url = boost::urls::parse_uri(_config.endpoint);
    // Only scheme, host and port are used later, so a path other than "/", a query or user info is
    // refused rather than dropped without a word.
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty() ||
        (!url->path().empty() && url->path() != "/") || url->has_query() || url->has_userinfo())
        throw ArgumentError(translatable("адрес хранилища S3 должен иметь вид http(s)://хост[:порт]"));
    if (_config.bucket.empty()) throw ArgumentError(translatable("не указана корзина S3"));
    if (_config.region.empty()) _config.region = "us-east-1";
    _https = url->scheme() == "https";
    _host = std::string(url->host());
    // The resolver needs an IPv6 address without brackets, while authority keeps them for the Host
    // header.
    if (_host.size() >= 2 && _host.front() == '[') _host = _host.substr(1, _host.size() - 2);
    _port = url->has_port() ? std::string(url->port()) : (_https ? "443" : "80");
    std::string authority = std::string(url->host());
    if (!_config.pathStyle) {
        _host = _config.bucket + "." + _host;
        authority = _config.bucket + "." + authority;
    }
    // A port goes into the header only if the endpoint names one; the default 80 or 443 stays out.
    _hostHeader = url->has_port() ? authority + ":" + _port : authority;
    if (_https) _tls = std::make_unique<Tls>();
}

S3Client::~S3Client() = default;

namespace {

// One kept connection per thread. Its type is the client's private one, so
// the slot holds it type-erased; only S3Client puts it in and takes it out.
struct IdleSlot {
    std::uint64_t owner = 0;
    std::unique_ptr<void, void (*)(void*)> connection{nullptr, nullptr};
    std::chrono::steady_clock::time_point since;
};
// Each thread sees its own slot, so no lock is needed and two threads cannot share a connection.
thread_local IdleSlot idleSlot;

}  // namespace

// Hands over the thread's kept connection, or nullptr when there is none, it is another client's
// or it is too old. Another client's connection stays in the slot until _keepIdle replaces it.
std::unique_ptr<S3Client::Connection> S3Client::_takeIdle() const {
    IdleSlot& slot = idleSlot;
    if (!slot.connection || slot.owner != _id) return nullptr;
    // Taken out of the slot before the age check, so a connection that is too old is closed on
    // return.
    std::unique_ptr<Connection> kept(static_cast<Connection*>(slot.connection.release()));
    if (std::chrono::steady_clock::now() - slot.since > kIdleReuse) return nullptr;
    return kept;
}

void S3Client::_keepIdle(std::unique_ptr<Connection> connection) const {
    IdleSlot& slot = idleSlot;
    slot.owner = _id;
    // The deleter knows the real type, which the slot does not: whatever the slot still holds is
    // closed properly when it is replaced or the thread ends.
    slot.connection = std::unique_ptr<void, void (*)(void*)>(
        connection.release(), [](void* p) { delete static_cast<Connection*>(p); });
    slot.since = std::chrono::steady_clock::now();
}

std::string S3Client::endpointLabel() const { return _host + ":" + _port; }

// The path to sign and send; an empty key means the bucket itself. With bucket "b" and key "k" it
// is "/b/k" in path style and "/k" otherwise; with no key, "/b" and "/".
std::string S3Client::_target(const std::string& key) const {
    const std::string path = key.empty() ? "" : "/" + sigv4::uriEncode(key, false);
    if (_config.pathStyle) return "/" + sigv4::uriEncode(_config.bucket, true) + path;
    return path.empty() ? "/" : path;
}

// Builds the full header list of one request. The extra headers, such as range, join before
// signing and are covered by the signature, so the caller must send the list as it is.
Pairs S3Client::_signedHeaders(const std::string& method, const std::string& target, const Pairs& query,
                               const std::string& payloadHash, const Pairs& extra) const {
    // Read once: the date header and the signing scope have to carry the same time.
    const std::string date = sigv4::amzDate(std::chrono::system_clock::now());
    Pairs headers = {{"host", _hostHeader}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
    for (const auto& h : extra) headers.push_back(h);
    const sigv4::Request request{method, target, query, headers, payloadHash};
    const sigv4::Scope scope{date, _config.region, "s3"};
    // Added last, since the signature cannot cover the header that carries it.
    headers.emplace_back("authorization",
                         sigv4::authorization(request, {_config.accessKeyId, _config.secretKey}, scope));
    return headers;
}

// Resolves, connects and, for https, shakes hands, each step run to its end. A failure to resolve
// or connect is Retryable; a failed handshake ends the request at once with
// BlobBackendUnavailable.
std::unique_ptr<S3Client::Connection> S3Client::_connect() const {
    auto c = std::make_unique<Connection>();
    boost::system::error_code ec;
    tcp::resolver resolver(c->ioc);
    tcp::resolver::results_type endpoints;
    ec = run(c->ioc, [&](auto handler) {
        // The results come only as a handler argument, so they are saved here before the outcome
        // is passed on.
        resolver.async_resolve(_host, _port, [&endpoints, handler](boost::system::error_code e, auto results) mutable {
            endpoints = results;
            handler(e);
        });
    });
    if (ec) throw Retryable{transportReason(endpointLabel(), ec)};
    if (_https)
        c->tls.emplace(c->ioc, _tls->ctx);
    else
        c->plain.emplace(c->ioc);
    beast::tcp_stream& low = c->lowest();
    low.expires_after(kS3ConnectTimeout);
    ec = run(c->ioc, [&](auto handler) { low.async_connect(endpoints, handler); });
    if (ec) throw Retryable{transportReason(endpointLabel(), ec)};
    boost::system::error_code ignored;
    // A refusal of this option costs speed at most, so its error is ignored.
    low.socket().set_option(tcp::no_delay(true), ignored);
    if (_https) {
        expectTlsPeer(c->tls->native_handle(), _host);
        // A new limit: without it the handshake would have only what the connect left over.
        low.expires_after(kS3ConnectTimeout);
        ec = run(c->ioc, [&](auto handler) { c->tls->async_handshake(ssl::stream_base::client, handler); });
        if (ec) {
            // The error code says only that the handshake failed; OpenSSL's verify result tells a
            // certificate problem from a broken connection.
            const long verify = SSL_get_verify_result(c->tls->native_handle());
            throw BlobBackendUnavailable(translatable("защищённое соединение с %1 не установлено: %2",
                                                      {endpointLabel(), verify != X509_V_OK ? certificateReason(verify)
                                                                                            : networkReason(ec)}));
        }
    }
    return c;
}

// One signed request and its answer, on a kept connection if there is one. Answers below 500 are
// returned whatever their status; 5xx and transport failures throw Retryable. Each call signs
// anew, so a retry after a wait carries a fresh date.
S3Client::Response S3Client::_once(const std::string& method, const std::string& key, const Pairs& query,
                                   const Body& body, const Pairs& extra) {
    std::unique_ptr<Connection> conn = _takeIdle();
    const bool reused = conn != nullptr;
    if (!conn) conn = _connect();
    const std::string target = _target(key);
    const std::string q = sigv4::canonicalQuery(query);
    const Pairs headers = _signedHeaders(method, target, query, body.payloadHash, extra);

    // The query goes out in the canonical form, the same text that is signed; another order or
    // encoding would break the signature.
    http::request<http::buffer_body> req{http::string_to_verb(method), q.empty() ? target : target + "?" + q, 11};
    for (const auto& [name, value] : headers) req.set(name, value);
    const std::int64_t length = body.file ? body.length : static_cast<std::int64_t>(body.bytes.size());
    if (body.present) req.set(http::field::content_length, std::to_string(length));
    req.keep_alive(true);

    int fd = -1;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (body.file) {
        fd = ::open(body.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw fs::filesystem_error("open", *body.file, std::error_code(errno, std::generic_category()));
    }

    const std::string label = endpointLabel();
    // Sends the request from its first byte and reads the whole answer. It resets the body state
    // and reads the file by offset, so it can run a second time on another connection.
    auto exchange = [&](Connection& c) {
        Response response;
        req.body().data = nullptr;
        req.body().size = 0;
        // Tells the serializer that body data will follow the header; for an empty body nothing
        // follows.
        req.body().more = length > 0;
        c.buffer.clear();
        c.with([&](auto& stream) {
            beast::tcp_stream& low = c.lowest();
            http::request_serializer<http::buffer_body> sr{req};
            low.expires_after(kIoTimeout);
            auto ec = run(c.ioc, [&](auto h) { http::async_write_header(stream, sr, h); });
            if (ec) throw Retryable{transportReason(label, ec)};
            std::vector<std::uint8_t> chunk;
            std::int64_t sent = 0;
            while (sent < length) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, kUploadChunk));
                const std::uint8_t* data = nullptr;
                std::size_t got = 0;
                if (body.file) {
                    // Only file bodies need this buffer; bytes in memory are sent from where they
                    // are.
                    chunk.resize(kUploadChunk);
                    const ssize_t n = ::pread(fd, chunk.data(), want, body.offset + sent);
                    // sent has not moved, so the same range is read again.
                    if (n < 0 && errno == EINTR) continue;
                    // The content-length has gone out already, so a file that turned out shorter
                    // cannot be completed; the exception drops the connection too.
                    if (n <= 0)
                        throw fs::filesystem_error("read", *body.file,
                                                   std::error_code(n < 0 ? errno : EIO, std::generic_category()));
                    data = chunk.data();
                    got = static_cast<std::size_t>(n);
                } else {
                    data = reinterpret_cast<const std::uint8_t*>(body.bytes.data()) + sent;
                    got = want;
                }
                sent += static_cast<std::int64_t>(got);
                // buffer_body takes a non-const pointer, but the serializer only reads through it.
                req.body().data = const_cast<std::uint8_t*>(data);
                req.body().size = got;
                req.body().more = sent < length;
                low.expires_after(kIoTimeout);
                ec = run(c.ioc, [&](auto h) { http::async_write(stream, sr, h); });
                // need_buffer is how the serializer says that this piece is out and it wants the
                // next one; it is not a failure.
                if (ec == http::error::need_buffer) ec = {};
                if (ec) throw Retryable{transportReason(label, ec)};
            }
            // With an empty body the loop above does not run, so the message is finished here.
            if (!sr.is_done()) {
                req.body().data = nullptr;
                req.body().size = 0;
                req.body().more = false;
                ec = run(c.ioc, [&](auto h) { http::async_write(stream, sr, h); });
                if (ec) throw Retryable{transportReason(label, ec)};
            }

            http::response_parser<http::string_body> parser;
            parser.body_limit(kMaxReplyBody);
            // An answer to HEAD may carry a content-length without a body; the parser would
            // otherwise wait for bytes that do not come.
            if (method == "HEAD") parser.skip(true);
            low.expires_after(kIoTimeout);
            ec = run(c.ioc, [&](auto h) { http::async_read(stream, c.buffer, parser, h); });
            if (ec) throw Retryable{transportReason(label, ec)};
            auto& res = parser.get();
            response.status = res.result_int();
            response.etag = std::string(res[http::field::etag]);
            if (auto cl = parser.content_length()) response.contentLength = static_cast<std::int64_t>(*cl);
            response.body = std::move(res.body());
            response.keepAlive = res.keep_alive();
        });
        return response;
    };
    Response response;
    try {
        response = exchange(*conn);
    } catch (const Retryable&) {
        // On a new connection the failure goes up and counts as a try in _request. On a kept one
        // it says little about the store, so the second exchange does not use up a try.
        if (!reused) throw;
        // The store closed the kept connection meanwhile: once more on a new one.
        conn = _connect();
        response = exchange(*conn);
    }
    // Bytes left in the buffer would mean that the stream does not stand at the start of the next
    // answer, so such a connection is closed.
    if (response.keepAlive && conn->buffer.size() == 0) _keepIdle(std::move(conn));
    // Thrown after the connection is kept: the answer was read in full, and the next try can use
    // the same connection, as both waits are shorter than kIdleReuse.
    if (response.status >= 500)
        throw Retryable{translatable("хранилище %1 ответило %2", {label, std::to_string(response.status)})};
    return response;
}

// Repeats _once for Retryable failures and sorts the answers. Callers get a status below 300 or a
// 404, which they must judge themselves: it may mean no object, no upload or no bucket. Everything
// else becomes BlobBackendUnavailable. The waits block the calling thread.
S3Client::Response S3Client::_request(const std::string& method, const std::string& key, const Pairs& query,
                                      const Body& body, const Pairs& extra) {
    for (int attempt = 1;; ++attempt) {
        try {
            Response r = _once(method, key, query, body, extra);
            if (r.status < 300 || r.status == 404) return r;
            std::string status = std::to_string(r.status);
            // The store's error code from the XML body, if there is one; an answer to HEAD has
            // none, so the number stands alone.
            if (auto code = xmlText(r.body, "Code")) status += " " + *code;
            if (r.status == 403)
                throw BlobBackendUnavailable(translatable("хранилище %1 отказало: %2 (доступ запрещён: проверьте ключи "
                                                          "доступа и права на корзину)",
                                                          {endpointLabel(), status}));
            throw BlobBackendUnavailable(translatable("хранилище %1 отказало: %2", {endpointLabel(), status}));
        } catch (const Retryable& e) {
            if (attempt >= kAttempts) throw BlobBackendUnavailable(e.reason);
            std::this_thread::sleep_for(kBackoff[attempt - 1]);
        } catch (const boost::system::system_error& e) {
            throw BlobBackendUnavailable(transportReason(endpointLabel(), e.code()));
        }
    }
}

// Up to and including the threshold the file goes in one PUT, signed with the caller's hash; above
// it, each part is hashed on its own, since a signature covers the body of one request. The file
// must not change until the call returns.
void S3Client::putFile(const std::string& key, const fs::path& file, std::int64_t size, const std::string& sha256Hex) {
    if (size > kMultipartThreshold) {
        _putMultipart(key, file, size);
        return;
    }
    Body body;
    body.file = &file;
    body.length = size;
    body.payloadHash = sha256Hex;
    body.present = true;
    const Response r = _request("PUT", key, {}, body);
    // A PUT creates the key, so a 404 can only be about the bucket.
    if (r.status == 404) throw BlobBackendUnavailable(translatable("корзины %1 нет в хранилище", {_config.bucket}));
}

void S3Client::putBytes(const std::string& key, std::string_view bytes) {
    Body body;
    body.bytes = bytes;
    body.payloadHash = crypto::sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    body.present = true;
    const Response r = _request("PUT", key, {}, body);
    if (r.status == 404) throw BlobBackendUnavailable(translatable("корзины %1 нет в хранилище", {_config.bucket}));
}

// Starts an upload, sends the parts in order and asks the store to join them; the object appears
// only after that last step. A file of two and a half parts gives parts 1, 2 and 3, the last one
// half as long.
void S3Client::_putMultipart(const std::string& key, const fs::path& file, std::int64_t size) {
    Body empty;
    // There is no body, but a POST still has to state a length of 0.
    empty.present = true;
    const Response started = _request("POST", key, {{"uploads", ""}}, empty);
    const auto uploadId = xmlText(started.body, "UploadId");
    // A 404 comes back from _request without an exception, so the status is checked here as well.
    if (started.status != 200 || !uploadId) throw BlobBackendUnavailable(translatable(
        "хранилище не начало загрузку по частям"));
    try {
        std::string parts;
        int number = 1;
        for (std::int64_t offset = 0; offset < size; offset += kPartSize, ++number) {
            Body part;
            part.file = &file;
            part.offset = offset;
            part.length = std::min(kPartSize, size - offset);
            // The part is read twice, here for the hash and again when it is sent: the hash stands
            // in the headers, which go before the body.
            part.payloadHash = sha256OfFileRange(file, offset, part.length);
            part.present = true;
            const Response r =
                _request("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}}, part);
            if (r.status != 200 || r.etag.empty()) throw BlobBackendUnavailable(translatable(
                "хранилище не приняло часть загрузки"));
            // The store wants each part's ETag back as it gave it. ETags come in quotes, which the
            // escaping turns into &quot;.
            parts += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + xmlEscape(r.etag) +
                     "</ETag></Part>";
        }
        const std::string xml = "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>";
        Body done;
        done.bytes = xml;
        done.payloadHash = crypto::sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
        done.present = true;
        const Response r = _request("POST", key, {{"uploadId", *uploadId}}, done);
        // An error may come with 200 once the store has started answering.
        if (r.status != 200 || r.body.find("<Error>") != std::string::npos)
            throw BlobBackendUnavailable(translatable("хранилище не собрало загрузку по частям"));
    } catch (...) {
        try {
            // Ends the upload so that the parts sent so far do not stay in the store. A failure
            // here is swallowed, and the first error is the one the caller sees.
            _request("DELETE", key, {{"uploadId", *uploadId}}, Body{});
        } catch (...) {
            // The store's own expiry of unfinished uploads cleans up then.
        }
        throw;
    }
}

// The object's size, or nullopt when the store answers 404. A missing length counts as 0, so that
// the object still reads as present.
std::optional<std::int64_t> S3Client::head(const std::string& key) {
    const Response r = _request("HEAD", key, {}, Body{});
    if (r.status == 404) return std::nullopt;
    return r.contentLength < 0 ? 0 : r.contentLength;
}

// A 404 passes through _request, so removing an absent key is not an error.
void S3Client::remove(const std::string& key) { _request("DELETE", key, {}, Body{}); }

// Fetches one page of at most 1000 objects. The empty key addresses the bucket, and the token of
// the page before asks for the next one; without a token the listing starts from the beginning.
S3ListPage S3Client::list(const std::string& prefix, const std::optional<std::string>& continuation) {
    Pairs query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", prefix}};
    if (continuation) query.emplace_back("continuation-token", *continuation);
    const Response r = _request("GET", "", query, Body{});
    if (r.status == 404) throw BlobBackendUnavailable(translatable("корзины %1 нет в хранилище", {_config.bucket}));
    S3ListPage page;
    std::size_t pos = 0;
    std::size_t end = 0;
    while (auto contents = xmlText(r.body, "Contents", pos, &end)) {
        // The search goes on behind the element just read; from the old position it would find the
        // same one again.
        pos = end;
        BlobObject object;
        object.key = xmlText(*contents, "Key").value_or("");
        object.size = std::stoll(xmlText(*contents, "Size").value_or("0"));
        object.mtime = parseIsoTime(xmlText(*contents, "LastModified").value_or(""));
        if (!object.key.empty()) page.objects.push_back(std::move(object));
    }
    if (xmlText(r.body, "IsTruncated").value_or("false") == "true") {
        page.continuation = xmlText(r.body, "NextContinuationToken");
        // An empty token leaves nothing to continue from, so the listing ends here, as it does
        // when the store sends none.
        if (page.continuation && page.continuation->empty()) page.continuation.reset();
    }
    return page;
}

// Creates the bucket only when HEAD says 404; other refusals, such as 403, have already been
// thrown by _request.
void S3Client::ensureBucket() {
    const Response r = _request("HEAD", "", {}, Body{});
    if (r.status != 404) return;
    Body empty;
    empty.present = true;
    _request("PUT", "", {}, empty);
}

// Streams an object into the caller's buffers: one GET for sequential
// reads, a new GET with a Range for a read elsewhere.
class S3ObjectReader : public BlobReader {
public:
    S3ObjectReader(std::shared_ptr<S3Client> client, std::string key)
        : _client(std::move(client)), _key(std::move(key)) {}

    // False when there is no such object.
    bool start(std::int64_t offset) {
        // Dropped before the first try: _startOnce fills both only on success, so after a failure
        // the next readAt finds no connection and starts again.
        _conn.reset();
        _parser.reset();
        for (int attempt = 1;; ++attempt) {
            try {
                return _startOnce(offset);
            } catch (const Retryable& e) {
                if (attempt >= kAttempts) throw BlobBackendUnavailable(e.reason);
                std::this_thread::sleep_for(kBackoff[attempt - 1]);
            }
        }
    }

    std::int64_t size() const override { return _size; }

    std::size_t readAt(std::int64_t offset, std::uint8_t* buf, std::size_t len) override {
        // Besides ending the read, this keeps the offset below _size, which the Range header in
        // _startOnce needs.
        if (offset >= _size || len == 0) return 0;
        // A read that goes on at _pos uses the open answer; any other offset costs a new
        // connection and a new GET.
        if (!_conn || offset != _pos) {
            if (!start(offset)) throw BlobBackendUnavailable(translatable("объект пропал из хранилища"));
        }
        if (_parser->is_done()) return 0;
        auto& body = _parser->get().body();
        body.data = buf;
        body.size = len;
        beast::tcp_stream& low = _conn->lowest();
        low.expires_after(kIoTimeout);
        auto ec = _conn->with([&](auto& stream) {
            return run(_conn->ioc, [&](auto h) { http::async_read(stream, _conn->buffer, *_parser, h); });
        });
        // The caller's buffer is full while the body goes on: a normal end of one read.
        if (ec == http::error::need_buffer) ec = {};
        // The parser leaves in body.size the room it did not fill: 3000 bytes read into 4096 leave
        // 1096.
        const std::size_t got = len - body.size;
        if (ec || got == 0) {
            // The stream's position is no longer known. Without a connection, the next readAt
            // opens a new GET at its own offset.
            _conn.reset();
            throw BlobBackendUnavailable(ec ? transportReason(_client->endpointLabel(), ec)
                                            : translatable("хранилище оборвало передачу объекта"));
        }
        _pos += static_cast<std::int64_t>(got);
        return got;
    }

private:
    // One GET, up to the end of the headers; the body stays on the wire for readAt. The connection
    // is new each time and does not go into the idle slot, as it is tied up until the body is
    // read.
    bool _startOnce(std::int64_t offset) {
        auto conn = _client->_connect();
        const std::string target = _client->_target(_key);
        Pairs extra;
        // The end is inclusive: offset 100 in an object of 1000 bytes asks for "bytes=100-999".
        // _size is known by then, because openS3Object starts at 0.
        if (offset > 0) extra.emplace_back("range", "bytes=" + std::to_string(offset) + "-" + std::to_string(_size - 1));
        const Pairs headers = _client->_signedHeaders("GET", target, {}, sigv4::kEmptyPayloadHash, extra);
        http::request<http::empty_body> req{http::verb::get, target, 11};
        for (const auto& [name, value] : headers) req.set(name, value);
        req.keep_alive(false);
        auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
        // Beast's default limit on the body would break off large objects; nothing is collected in
        // memory here.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        const std::string label = _client->endpointLabel();
        conn->with([&](auto& stream) {
            beast::tcp_stream& low = conn->lowest();
            low.expires_after(kIoTimeout);
            auto ec = run(conn->ioc, [&](auto h) { http::async_write(stream, req, h); });
            if (ec) throw Retryable{transportReason(label, ec)};
            low.expires_after(kIoTimeout);
            ec = run(conn->ioc, [&](auto h) { http::async_read_header(stream, conn->buffer, *parser, h); });
            if (ec) throw Retryable{transportReason(label, ec)};
        });
        const unsigned status = parser->get().result_int();
        if (status == 404) return false;
        if (status >= 500) throw Retryable{translatable("хранилище %1 ответило %2", {label, std::to_string(status)})};
        if (status != 200 && status != 206)
            throw BlobBackendUnavailable(translatable("хранилище %1 отказало: %2", {label, std::to_string(status)}));
        // Without a Range the content-length is the size of the whole object; with one it is only
        // that of the rest, so _size is left alone then. A plain 200 to a Range would begin at
        // byte 0 and put wrong bytes at offset.
        if (offset == 0) {
            const auto length = parser->content_length();
            if (!length) throw BlobBackendUnavailable(translatable("хранилище не сообщило размер объекта"));
            _size = static_cast<std::int64_t>(*length);
        } else if (status != 206) {
            throw BlobBackendUnavailable(translatable("хранилище не отдало часть объекта"));
        }
        _conn = std::move(conn);
        _parser = std::move(parser);
        _pos = offset;
        return true;
    }

    std::shared_ptr<S3Client> _client;
    std::string _key;
    std::int64_t _size = 0;
    std::int64_t _pos = 0;
    std::unique_ptr<S3Client::Connection> _conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> _parser;
};

// Sends the first GET at once, so the reader comes back with its size known and the body ready
// from byte 0. The reader shares ownership of the client; nullptr means that the store answered
// 404.
std::unique_ptr<BlobReader> openS3Object(std::shared_ptr<S3Client> client, const std::string& key) {
    auto reader = std::make_unique<S3ObjectReader>(std::move(client), key);
    if (!reader->start(0)) return nullptr;
    return reader;
}

}  // namespace vex
