#pragma once
// What pairing shows a person: the active code and the requests that wait
// for a decision. Plain values.
#include <cstdint>
#include <string>

namespace vex {

struct PairCode {
    std::string code;      // six decimal digits, 100000..999999
    std::string qrSecret;  // 43 characters of base64url without padding
    std::int64_t expiresAt = 0;
};

struct PendingPairRequest {
    std::string requestId;
    std::string nodeId;
    std::string name;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;  // createdAt + 120
};

}  // namespace vex
