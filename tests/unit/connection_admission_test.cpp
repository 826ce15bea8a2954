#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transport/connection_admission.h"

using namespace vex;
using namespace std::chrono_literals;

namespace {

// Open connections under small caps: each has an address and has waited on
// its peer since a given second, or is busy with a request.
struct Open {
    std::string address;
    int waitingSince = 0;  // seconds after the start
    bool busy = false;
    bool trusted = false;  // its peer proved who it is
};

struct Server {
    explicit Server(std::size_t total, std::size_t perAddress) : admission(total, perAddress) {}

    void open(const Open& o) {
        const std::size_t index = seats.size();
        seats.push_back(std::make_unique<ConnectionSeat>(admission, o.address, [this, index] { closed.push_back(index); }));
        seats.back()->waiting(start + std::chrono::seconds(o.waitingSince));
        if (o.busy) seats.back()->working();
        if (o.trusted) seats.back()->trusted();
    }

    const ConnectionSeat::Clock::time_point start = ConnectionSeat::Clock::now();
    ConnectionAdmission admission;
    std::vector<std::unique_ptr<ConnectionSeat>> seats;
    std::vector<std::size_t> closed;  // indices of the seats whose connections were closed, in order
};

}  // namespace

// A new connection at a full cap takes the place of the longest-waiting one
// that the cap counts; busy connections are never closed for room.
TEST(ConnectionAdmission, MakesRoomByClosingTheLongestWaiting) {
    struct Case {
        const char* name;
        std::vector<Open> open;
        std::string newcomer;
        bool admitted;
        std::vector<std::size_t> closed;
    };
    // Caps: 4 in total, 2 per address.
    const Case cases[] = {
        {"room under both caps", {{"a", 1}, {"b", 2}}, "c", true, {}},
        {"room for a known address", {{"a", 1}, {"b", 2}, {"c", 3}}, "a", true, {}},
        {"address full: its longest waiting goes, not an older other",
         {{"b", 0}, {"a", 5}, {"a", 3}}, "a", true, {2}},
        {"total full: the longest waiting of any address goes",
         {{"a", 4}, {"b", 2}, {"c", 3}, {"d", 6}}, "e", true, {1}},
        {"total full: a busy connection is passed over",
         {{"a", 4}, {"b", 2, true}, {"c", 3}, {"d", 6}}, "e", true, {2}},
        {"address full of busy connections: turned away",
         {{"a", 1, true}, {"a", 2, true}}, "a", false, {}},
        {"total full of busy connections: turned away",
         {{"a", 1, true}, {"b", 2, true}, {"c", 3, true}, {"d", 4, true}}, "e", false, {}},
        {"both full: one of the address makes room under both",
         {{"a", 5}, {"a", 6}, {"b", 1}, {"c", 2}}, "a", true, {0}},
        {"unknown address is an address of its own",
         {{"", 5}, {"", 6}, {"b", 1}}, "", true, {0}},
        {"total full: a trusted idle connection is passed over for a younger stranger",
         {{"a", 0, false, true}, {"b", 2}, {"c", 3}, {"d", 6}}, "e", true, {1}},
        {"address full of trusted connections: turned away",
         {{"a", 1, false, true}, {"a", 2, false, true}}, "a", false, {}},
        {"total full of trusted and busy connections: turned away",
         {{"a", 1, false, true}, {"b", 2, true}, {"c", 3, false, true}, {"d", 4, true}}, "e", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(4, 2);
        for (const auto& o : c.open) server.open(o);
        EXPECT_EQ(server.admission.admit(c.newcomer), c.admitted);
        EXPECT_EQ(server.closed, c.closed);
        EXPECT_EQ(server.admission.open(), c.open.size() - c.closed.size());
    }
}

// A connection closed for room no longer counts and is not closed again; a
// seat's destruction gives its place back.
TEST(ConnectionAdmission, ClosedConnectionsGiveTheirPlaceBack) {
    Server server(2, 2);
    server.open({"a", 1});
    server.open({"a", 2});
    ASSERT_TRUE(server.admission.admit("a"));
    EXPECT_EQ(server.closed, std::vector<std::size_t>{0});
    server.open({"a", 3});
    EXPECT_EQ(server.admission.open(), 2u);
    // The closed one's coroutine has not ended yet: its seat is still there but passed over.
    ASSERT_TRUE(server.admission.admit("a"));
    EXPECT_EQ(server.closed, (std::vector<std::size_t>{0, 1}));

    server.seats[2].reset();  // its coroutine ended
    EXPECT_EQ(server.admission.open(), 0u);
    EXPECT_TRUE(server.admission.admit("a"));
    EXPECT_EQ(server.closed.size(), 2u);

    // A closed connection stays out of the running even if it waits again.
    server.seats[1]->waiting();
    EXPECT_FALSE(server.seats[1]->waitingSince());
}

// Stopping closes every connection that is still there, closed for room or not.
TEST(ConnectionAdmission, DropAllClosesEveryConnection) {
    Server server(2, 2);
    server.open({"a", 1});
    server.open({"b", 2, true});
    server.open({"c", 3});  // over the cap: admission was not asked
    server.seats[0]->release();
    server.admission.dropAll();
    EXPECT_EQ(std::set<std::size_t>(server.closed.begin(), server.closed.end()), (std::set<std::size_t>{0, 1, 2}));
    EXPECT_EQ(server.admission.open(), 0u);
}
