/*
 * Checks how RyxRelayEnvConfig::fromPlatform turns four environment variables into a relay
 * configuration, and which combinations count as complete. The fixture owns the process
 * environment during a test: each case writes all four variables through apply() and then calls
 * fromPlatform(), so nothing carries over from the case before. The environment is shared by the
 * whole process, so these tests must not run beside other threads that read or change it.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/relay_env_config.h"

using namespace vex;

namespace {

// The position is the contract: _saved, apply() and the case tables all use this order, so moving
// a name here means reordering every row.
constexpr std::array<const char*, 4> variables = {"RYX_STORAGE_NODE_ID", "RYX_RELAY_URL", "RYX_DISCOVERY_URL",
                                                  "RYX_DISCOVERY_NODE_TOKEN"};

// Saves the four variables, clears them for the test and puts them back afterwards.
class RelayEnvConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < variables.size(); ++i) {
            // The value is copied into a string before unsetenv, which may invalidate the pointer
            // from getenv. A variable set to "" is stored as an empty string, not as nullopt, so
            // TearDown sets it again and does not remove it.
            if (const char* v = std::getenv(variables[i])) _saved[i] = v;
            unsetenv(variables[i]);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < variables.size(); ++i) {
            // The last argument 1 makes setenv overwrite whatever the test left behind.
            if (_saved[i]) setenv(variables[i], _saved[i]->c_str(), 1);
            else unsetenv(variables[i]);
        }
    }
    // Absent entries are unset; present ones are set verbatim.
    static void apply(const std::array<std::optional<std::string>, 4>& values) {
        for (std::size_t i = 0; i < variables.size(); ++i) {
            if (values[i]) setenv(variables[i], values[i]->c_str(), 1);
            else unsetenv(variables[i]);
        }
    }

private:
    std::array<std::optional<std::string>, 4> _saved;
};

// The node id decides alone: unset, empty or only white space gives no configuration, even with
// the other three filled in.
TEST_F(RelayEnvConfigTest, NoNodeIdMeansNoConfiguration) {
    const std::array<std::optional<std::string>, 4> cases[] = {
        {std::nullopt, "https://r.example", "https://d.example", "tok"},
        {"", "https://r.example", "https://d.example", "tok"},
        {"   \t", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        apply(c);
        EXPECT_FALSE(RyxRelayEnvConfig::fromPlatform().has_value()) << (c[0] ? "'" + *c[0] + "'" : "unset");
    }
}

TEST_F(RelayEnvConfigTest, EnvironmentCases) {
    // The defaults apply to unset variables only. A relay set to "" or " \t " comes out as "",
    // which is how the first three rows differ.
    const std::string defRelay = VEX_DEFAULT_RELAY_ORIGIN, defDiscovery = VEX_DEFAULT_DISCOVERY_ORIGIN;
    struct Case {
        const char* what;
        std::array<std::optional<std::string>, 4> env;  // node id, relay, discovery, token
        std::string relay, discovery, nodeId, token;
        // relayComplete stays true with a blank discovery or token. discoveryComplete needs more:
        // the second row has a node id, the default discovery and a token, yet the blank relay
        // makes it false.
        bool relayComplete, discoveryComplete;
    };
    const Case cases[] = {
        {"only node id", {"node-1", std::nullopt, std::nullopt, std::nullopt},
         defRelay, defDiscovery, "node-1", "", true, false},
        {"blank relay is not the default", {"node-1", "", std::nullopt, "tok"},
         "", defDiscovery, "node-1", "tok", false, false},
        {"white-space relay", {"node-1", " \t ", "https://d.example", "tok"},
         "", "https://d.example", "node-1", "tok", false, false},
        {"blank discovery", {"node-1", "https://r.example", "  ", "tok"},
         "https://r.example", "", "node-1", "tok", true, false},
        {"everything, padded", {" node-1 ", "\thttps://r.example\n", " https://d.example ", " tok "},
         "https://r.example", "https://d.example", "node-1", "tok", true, true},
        {"blank token", {"node-1", "https://r.example", "https://d.example", "  "},
         "https://r.example", "https://d.example", "node-1", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        apply(c.env);
        auto config = RyxRelayEnvConfig::fromPlatform();
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->relayUrl, c.relay);
        EXPECT_EQ(config->discoveryUrl, c.discovery);
        EXPECT_EQ(config->storageNodeId, c.nodeId);
        EXPECT_EQ(config->discoveryNodeToken, c.token);
        EXPECT_EQ(config->isRelayComplete(), c.relayComplete);
        EXPECT_EQ(config->isDiscoveryComplete(), c.discoveryComplete);
        auto reach = config->relayReach();
        // A reach exists exactly when the relay part is complete, and may then carry an empty
        // discoveryUrl, as in the blank discovery row.
        ASSERT_EQ(reach.has_value(), c.relayComplete);
        if (reach) {
            EXPECT_EQ(reach->relayUrl, c.relay);
            EXPECT_EQ(reach->discoveryUrl, c.discovery);
            EXPECT_EQ(reach->storageNodeId, c.nodeId);
        }
    }
}

TEST_F(RelayEnvConfigTest, DefaultsAreBareHttpsOrigins) {
    for (std::string origin : {RyxRelayEnvConfig::defaultRelayOrigin(), RyxRelayEnvConfig::defaultDiscoveryOrigin()}) {
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
        EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
    }
}

// A plain TEST, since this touches no environment variable and needs no saving.
TEST(RyxRelayReach, JsonMembersInOrder) {
    const RyxRelayReach reach{"https://d.example", "node-1", "https://r.example"};
    EXPECT_EQ(boost::json::serialize(reach.toJson()),
              R"({"discovery_url":"https://d.example","storage_node_id":"node-1","relay_url":"https://r.example"})");
}

}  // namespace
