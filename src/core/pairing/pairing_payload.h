#pragma once
// The QR payload text shown while a pairing code is active: compact JSON with
// members v, kind, intent, code, [qr_secret], storage_pubkey, fingerprint,
// expires_at, reach{lan, port, mdns, [relay]} in this order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/relay_reach.h"

namespace vex {

struct PairingPayload {
    struct Fields {
        std::string code;
        std::int64_t expiresAt = 0;
        std::string fingerprint;
        bool includeQrSecret = true;
        std::vector<std::string> lan;
        bool mdns = false;
        int port = 0;
        std::string qrSecret;
        std::optional<RyxRelayReach> reach;
        std::string storagePubkey;
    };
    static std::string encode(const Fields& f);
};

}  // namespace vex
