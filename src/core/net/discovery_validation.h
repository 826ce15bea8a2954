#pragma once
// The pure rules of the discovery registry client (RyxDiscoveryRegister):
// which configurations it accepts, the request URLs and bodies it sends, and
// how it reads an answer. Kept apart from the network code so they are cheap
// to test.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace vex::discovery {

inline constexpr std::size_t kMaxResponseBytes = 1048576;  // 1 MiB
inline constexpr std::string_view kContentType = "application/json; charset=utf-8";

// "https", a host, no user information, path empty or "/", no query, no
// fragment; a port is allowed. Text that does not parse as a URI is not one.
bool _isSecureOrigin(std::string_view url);
// 1 to 256 characters of [A-Za-z0-9._:-].
bool _validNodeId(std::string_view nodeId);
// "ed25519:" + canonical standard base64 of 32 bytes, at most 64 characters.
bool _validStoragePubkey(std::string_view storagePubkey);
// 32 to 4096 characters (UTF-8 text), none of them a space, a control
// character at or below 0x20, or DEL.
bool _validNodeToken(std::string_view nodeToken);

// Throws StateError with the message of the first check that fails.
void _validateConfiguration(std::string_view discoveryUrl, std::string_view nodeId, std::string_view nodeUrl,
                            std::string_view storagePubkey, std::string_view nodeToken);

// The origin without any trailing "/", followed by path.
std::string joinUrl(std::string_view origin, std::string_view path);
std::string registrationPath();
// nodeId goes in unescaped: its pattern admits only URL-safe characters.
std::string heartbeatPath(std::string_view nodeId);

// Compact JSON texts, keys in the registry's order; the key is sent as bare
// base64, without the "ed25519:" prefix.
std::string registrationBody(std::string_view nodeId, std::string_view nodeUrl, std::string_view softwareVersion,
                             std::string_view storagePubkey);
std::string heartbeatBody(std::string_view softwareVersion, std::string_view storagePubkey);

// A response body as the registry's answer: strict UTF-8 JSON text of an
// object (for duplicate keys the last one counts). FormatError "invalid
// Discovery response" otherwise.
boost::json::object decodeResponse(std::string_view body);
// True when the answer has "trust_status" equal to the string "trusted".
bool isTrusted(const boost::json::object& answer);

}  // namespace vex::discovery
