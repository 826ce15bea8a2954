#pragma once
// The relay agent's wire rules without any networking: configuration and URL
// checks, the signed connection headers and handshake, the reading of
// incoming messages and invokes, and the response messages. The agent
// (ryx_relay_agent.cpp) does the I/O; everything it sends or accepts is
// decided here, so it can be tested byte for byte.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "util/bytes.h"

namespace vex {

class StorageKeys;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where the agent dials: "wss://<host>[:<port>]/relay/ryx/agent".
struct RelayEndpoint {
    std::string uri;        // the whole WebSocket URL
    std::string host;       // for name resolution and TLS (IPv6 without brackets)
    std::string port;       // decimal; 443 when the URL names none
    std::string hostHeader; // host as written in the URL, with ":port" when one was given
    std::string target;     // always "/relay/ryx/agent"
};

// One incoming message, classified.
struct RelayIncoming {
    enum class Kind { ignored, badMessage, invalidInvoke, invoke };
    Kind kind = Kind::ignored;
    std::string error;              // badMessage: the text to log
    std::optional<std::string> id;  // invalidInvoke and invoke: the id when it is a valid identifier
    std::string method;             // invoke: upper case
    std::string path;
    HeaderList headers;             // invoke: validated, names as they arrived
    Bytes body;
};

class RelayInvoke {
public:
    static constexpr std::string_view agentPath = "/relay/ryx/agent";
    static constexpr std::size_t maxMessageBytes = 100663296;  // 96 MiB
    static constexpr std::size_t maxBodyBytes = 67108864;      // 64 MiB, both directions

    // Throws StateError "invalid RYX relay agent configuration" or
    // "RYX relay URL must be an HTTPS/WSS origin".
    static void _validateConfiguration(const std::string& relayUrl, const std::string& nodeId,
                                       const std::string& storagePubkey, int localPort, const StorageKeys& keys);
    // For a URL that passed _validateConfiguration.
    static RelayEndpoint _wsUri(const std::string& relayUrl);

    // UTC, milliseconds always, microseconds too when they are not zero:
    // "2024-05-06T07:08:09.123Z", "2024-05-06T07:08:09.123456Z".
    static std::string _timestampText(std::int64_t unixMicros);
    static std::string _federationString(const std::string& nodeId, const std::string& timestamp,
                                         const std::string& nonce);
    // The four X-Federation-* headers, signed now with a fresh nonce.
    static HeaderList _federationHeaders(const std::string& nodeId, const StorageKeys& keys);
    static HeaderList _federationHeaders(const std::string& nodeId, const StorageKeys& keys,
                                         std::int64_t unixMicros, const std::string& nonce);

    // A random version 4 UUID, 36 lower-case characters.
    static std::string _uuidV4();
    static std::string _uuidV4(const std::array<std::uint8_t, 16>& random);

    static std::string _handshakeString(const std::string& nodeId, std::int64_t unixSeconds);
    // {"node_id","storage_pubkey","timestamp","signature"} as compact JSON.
    static std::string _buildHandshake(const std::string& nodeId, const std::string& storagePubkey,
                                       const StorageKeys& keys, std::int64_t unixSeconds);

    // What to do with one incoming message (isText false for a binary one),
    // held whole; RelayMessageReader decides the same for one that arrives
    // in pieces.
    static RelayIncoming _onMessage(std::string_view message, bool isText);
    // An invoke's id, method, path and headers; bodyAccepted says whether its
    // "body_b64" passed _decodeBody (the body itself is the caller's).
    static RelayIncoming _readInvoke(const boost::json::object& message, bool bodyAccepted);

    // The path when it may be requested locally with this (upper-case) method.
    static std::optional<std::string> _validateInvokePath(const std::string& method, const std::string& path);
    // The allowed request headers, or nothing when any entry breaks a rule.
    static std::optional<HeaderList> _stringMap(const boost::json::value* headers);
    // The request body ("body_b64"); nullptr, null and "" give no body.
    static std::optional<Bytes> _decodeBody(const boost::json::value* bodyB64);

    // Response messages, compact JSON with keys in wire order. A response
    // sent in pieces is _responseHead, the body's base64, then responseTail:
    // together exactly _responseMessage.
    static constexpr std::string_view responseTail = "\"}";
    static std::string _responseHead(const std::optional<std::string>& id, int status, const HeaderList& headers);
    static std::string _responseMessage(const std::optional<std::string>& id, int status,
                                        const HeaderList& headers, ByteView body);
    static std::string _invalidInvokeResponse(const std::optional<std::string>& id);
    static std::string _forwardFailedResponse(const std::optional<std::string>& id);
};

}  // namespace vex
