/*
 * Builds the QR text by filling a JSON object that keeps insertion order, so the order of the
 * assignments is the order in the output. The QR secret and the relay part are left out entirely
 * when not wanted, while an empty address list still appears as an empty array.
 */
#include "pairing/pairing_payload.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace vex {

std::string PairingPayload::encode(const Fields& f) {
    namespace json = boost::json;
    json::object payload;
    payload["v"] = 2;
    payload["kind"] = "vex_ryx_pair";
    payload["intent"] = "direct";
    payload["code"] = f.code;
    if (f.includeQrSecret) payload["qr_secret"] = f.qrSecret;
    payload["storage_pubkey"] = f.storagePubkey;
    payload["fingerprint"] = f.fingerprint;
    payload["expires_at"] = f.expiresAt;

    json::array lan;
    for (const auto& address : f.lan) lan.emplace_back(address);
    json::object reach;
    reach["lan"] = std::move(lan);
    reach["port"] = f.port;
    reach["mdns"] = f.mdns;
    if (f.reach) reach["relay"] = f.reach->toJson();
    payload["reach"] = std::move(reach);

    return json::serialize(payload);
}

}  // namespace vex
