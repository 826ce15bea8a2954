#pragma once
// A small client for the S3 operations the blob backend needs, signed with
// Signature Version 4 over Boost.Beast (plain HTTP, or TLS through the
// node's TLS client: verified against the system's CAs, SSL_CERT_FILE
// honoured). Bodies are streamed from files; reads stream into the caller's
// buffer, so memory stays bounded whatever the object size.
//
// Every call blocks (it runs its own private io_context so that each step has
// a deadline) and is meant for the offload pool; one object may be used from
// several threads at once. Connections are kept alive between calls: each
// thread keeps its last idle one (thread-local, so nothing is shared or
// locked) and the next request of the same client on that thread reuses it;
// a kept connection the store has closed meanwhile is replaced at once. A store
// that cannot be reached, times out or refuses a request raises
// BlobBackendUnavailable with a reason for people (no secrets in it);
// connection failures and 5xx answers are retried a few times with backoff
// first. The secret key is used only to derive signatures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob_backend.h"

namespace vex {

struct S3Config {
    std::string endpoint;  // http(s)://host[:port]
    std::string region = "us-east-1";
    std::string bucket;
    bool pathStyle = true;  // /bucket/key instead of bucket.host/key
    std::string accessKeyId;
    std::string secretKey;
};

// Path-style addressing suits endpoints named by an IP address or
// "localhost" (virtual hosts need DNS names under the endpoint).
bool endpointWantsPathStyle(const std::string& endpoint);

struct S3ListPage {
    std::vector<BlobObject> objects;
    std::optional<std::string> continuation;  // absent on the last page
};

class S3Client {
public:
    // Objects above this size are uploaded in parts.
    static constexpr std::int64_t kMultipartThreshold = 64LL << 20;
    static constexpr std::int64_t kPartSize = 32LL << 20;

    // ArgumentError for an endpoint that is not http(s)://host[:port][/] or an empty bucket.
    explicit S3Client(S3Config config);
    ~S3Client();

    const S3Config& config() const { return _config; }
    // "host:port" of the endpoint, for messages.
    std::string endpointLabel() const;

    // Uploads size bytes of file whose SHA-256 is sha256Hex (the store checks
    // it). Returns once the store acknowledged the whole object.
    void putFile(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                 const std::string& sha256Hex);
    void putBytes(const std::string& key, std::string_view bytes);
    // The object's size, or nullopt when there is none.
    std::optional<std::int64_t> head(const std::string& key);
    // Removes the object; no error when it was already gone.
    void remove(const std::string& key);
    // One page (at most 1000 objects) of the keys beginning with prefix.
    S3ListPage list(const std::string& prefix, const std::optional<std::string>& continuation);
    // Creates the bucket unless it exists.
    void ensureBucket();

private:
    friend class S3ObjectReader;
    struct Exchange;
    struct Body;
    struct Connection;
    struct Response;

    Response _request(const std::string& method, const std::string& key,
                      const std::vector<std::pair<std::string, std::string>>& query, const Body& body,
                      const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
    Response _once(const std::string& method, const std::string& key,
                   const std::vector<std::pair<std::string, std::string>>& query, const Body& body,
                   const std::vector<std::pair<std::string, std::string>>& extraHeaders);
    std::unique_ptr<Connection> _connect() const;
    // This thread's idle connection to this client's store (nullptr when
    // none, or idle too long), and where a finished exchange leaves it.
    std::unique_ptr<Connection> _takeIdle() const;
    void _keepIdle(std::unique_ptr<Connection> connection) const;
    std::string _target(const std::string& key) const;
    std::vector<std::pair<std::string, std::string>> _signedHeaders(
        const std::string& method, const std::string& target,
        const std::vector<std::pair<std::string, std::string>>& query, const std::string& payloadHash,
        const std::vector<std::pair<std::string, std::string>>& extra) const;
    void _putMultipart(const std::string& key, const std::filesystem::path& file, std::int64_t size);

    S3Config _config;
    bool _https = false;
    std::string _host;      // the host to dial
    std::string _port;
    std::string _hostHeader;  // host[:port] as signed
    struct Tls;
    std::unique_ptr<Tls> _tls;
    std::uint64_t _id;  // tells this client's kept connections from another's
};

// A streaming reader of the object (one GET for sequential reads, a GET
// with a Range for a read elsewhere), or nullptr when there is none. Blocks.
std::unique_ptr<BlobReader> openS3Object(std::shared_ptr<S3Client> client, const std::string& key);

}  // namespace vex
