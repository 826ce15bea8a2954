// The S3 client keeps its connection between requests, and a kept
// connection the store has closed meanwhile is replaced without a failure.
// A small HTTP server on loopback counts the connections it accepts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "storage/s3/s3_client.h"

using namespace vex;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers every request 200 (Content-Length 5, keep-alive). With
// closeAfterEach it hangs up right after each answer anyway, as a store
// does with a connection that sat idle too long.
class CountingServer {
public:
    explicit CountingServer(bool closeAfterEach)
        : _closeAfterEach(closeAfterEach), _acceptor(_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        _accept();
        _thread = std::thread([this] { _io.run(); });
    }
    ~CountingServer() {
        _io.stop();
        _thread.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()); }
    int connections() const { return _connections; }
    int requests() const { return _requests; }

private:
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::empty_body> response;
    };

    void _accept() {
        _acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++_connections;
            _read(std::make_shared<Connection>(std::move(socket)));
            _accept();
        });
    }
    void _read(std::shared_ptr<Connection> c) {
        c->request = {};
        http::async_read(c->socket, c->buffer, c->request, [this, c](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            ++_requests;
            c->response = http::response<http::empty_body>{http::status::ok, 11};
            c->response.keep_alive(true);
            c->response.set(http::field::content_length, "5");  // a HEAD answer: the size, no body
            http::async_write(c->socket, c->response, [this, c](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                if (_closeAfterEach) {
                    c->socket.shutdown(tcp::socket::shutdown_both, ec);
                    c->socket.close(ec);
                    return;
                }
                _read(c);
            });
        });
    }

    bool _closeAfterEach;
    asio::io_context _io;
    tcp::acceptor _acceptor;
    std::atomic<int> _connections{0};
    std::atomic<int> _requests{0};
    std::thread _thread;
};

S3Client clientOf(const CountingServer& server) {
    return S3Client(S3Config{server.endpoint(), "us-east-1", "bucket", true, "id", "secret"});
}

}  // namespace

TEST(S3KeepAliveTest, RequestsInARowShareOneConnection) {
    CountingServer server(false);
    S3Client client = clientOf(server);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.head("users/u/blobs/ab/cd/x"), 5);
    EXPECT_EQ(server.requests(), 5);
    EXPECT_EQ(server.connections(), 1);

    // Another client (another store, for all it knows) does not take it.
    S3Client other = clientOf(server);
    EXPECT_EQ(other.head("users/u/blobs/ab/cd/x"), 5);
    EXPECT_EQ(server.connections(), 2);
}

TEST(S3KeepAliveTest, AKeptConnectionTheStoreClosedIsReplaced) {
    CountingServer server(true);
    S3Client client = clientOf(server);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.head("users/u/blobs/ab/cd/x"), 5);
        // Give the server's hang-up time to arrive, so the next request finds the connection dead.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), 3);
}
