/*
 * Pins the exact text that PairingPayload::encode builds by comparing whole strings, so member
 * order and the lack of white space count as much as the values. Both tests start from a fresh
 * sampleFields(); the second strips its copy before encoding and then parses the result to check
 * the JSON types.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "pairing/pairing_payload.h"

using namespace vex;

namespace {

// The assignments run in a different order from the expected members, so the order in the text has
// to come from encode.
PairingPayload::Fields sampleFields() {
    PairingPayload::Fields f;
    f.code = "482913";
    f.expiresAt = 1700000300;
    f.fingerprint = "05:ab:00:ff:10:20:30:40";
    f.includeQrSecret = true;
    f.lan = {"192.168.1.20", "10.0.0.7"};
    f.mdns = true;
    f.port = 7345;
    f.qrSecret = "AbFcGeEdOdAkScVoGoMvYtZxFp3950396385-_PyXno";
    f.reach = RyxRelayReach{"https://discovery.example", "node-7", "https://relay.example"};
    f.storagePubkey = "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    return f;
}

TEST(PairingPayload, FullPayloadIsCompactAndOrdered) {
    EXPECT_EQ(PairingPayload::encode(sampleFields()),
              R"({"v":2,"kind":"vex_ryx_pair","intent":"direct","code":"482913",)"
              R"("qr_secret":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCde",)"
              R"("storage_pubkey":"ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
              R"("fingerprint":"05:ab:00:ff:10:20:30:40","expires_at":1700000300,)"
              R"("reach":{"lan":["192.168.1.20","10.0.0.7"],"port":7345,"mdns":true,)"
              R"("relay":{"discovery_url":"https://discovery.example","storage_node_id":"node-7",)"
              R"("relay_url":"https://relay.example"}}})");
}

TEST(PairingPayload, WithoutSecretRelayOrAddresses) {
    auto f = sampleFields();
    // Only the flag changes and qrSecret keeps its value, so the flag alone must keep the secret
    // out.
    f.includeQrSecret = false;
    f.reach.reset();
    f.lan.clear();
    f.mdns = false;
    // Emptied strings and lists stay in the text as "" and [], whereas the secret and the relay
    // lose their keys as well.
    f.storagePubkey.clear();
    f.fingerprint.clear();
    const std::string text = PairingPayload::encode(f);
    EXPECT_EQ(text,
              R"({"v":2,"kind":"vex_ryx_pair","intent":"direct","code":"482913",)"
              R"("storage_pubkey":"","fingerprint":"","expires_at":1700000300,)"
              R"("reach":{"lan":[],"port":7345,"mdns":false}})");
    EXPECT_EQ(text.find("AbCdEf"), std::string::npos);  // the secret never leaks into the copyable form

    const auto v = boost::json::parse(text).as_object();
    // Boost.JSON parses a plain integer of this size as int64, so a quoted or fractional number
    // would fail here.
    EXPECT_TRUE(v.at("v").is_int64());
    EXPECT_TRUE(v.at("expires_at").is_int64());
    const auto& reach = v.at("reach").as_object();
    EXPECT_TRUE(reach.at("lan").is_array());
    EXPECT_TRUE(reach.at("port").is_int64());
    EXPECT_TRUE(reach.at("mdns").is_bool());
}

}  // namespace
