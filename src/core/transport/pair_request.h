#pragma once
// The JSON body of POST /ryx/pair, validated member by member: only the six
// known members, a six-digit code, a canonical public key text, a node id of
// the server's pattern, a short printable name. Pure function; any thread.
#include <optional>
#include <string>
#include <variant>

#include "util/bytes.h"

namespace vex {

struct PairRequestFields {
    std::string code;
    std::string peerKey;
    std::string nodeId;
    std::string name;  // empty when absent or null
    std::optional<std::string> qrSecret;
    std::optional<std::string> pin;
};

// invalidJson: not UTF-8 JSON, not an object, or an unknown member (400
// "invalid json"); invalidRequest: a member breaks its rule (400 "invalid
// pairing request").
enum class PairRequestError { invalidJson, invalidRequest };

// Throws ArgumentError when "qr_secret" or "pin" is present with a type other
// than string or null (the frame answers 500).
std::variant<PairRequestFields, PairRequestError> parsePairRequest(ByteView body);

}  // namespace vex
