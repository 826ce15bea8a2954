/*
 * Exercises an event hub on an io_context that each test runs by hand. post() and the function
 * from sink() queue an event; the listeners hear it when io.run() drains the loop. The listeners
 * record into locals captured by reference, so a test can compare what was heard before and after
 * the run.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "services/event_hub.h"

using namespace vex;

namespace {

// Keeps the hash of a stored blob, so that two events of that type can be told apart when the
// order is checked.
std::string nameOf(const NodeEvent& e) {
    if (std::holds_alternative<node_event::StateChanged>(e)) return "state";
    if (const auto* stored = std::get_if<node_event::BlobStored>(&e)) return "stored " + stored->hash;
    return "other";
}

}  // namespace

// Delivery is always posted: nothing is heard inside the call that posts.
TEST(EventHub, DeliversLaterInPostingOrderAndNodeEventsAlike) {
    asio::io_context io;
    EventHub hub(io.get_executor());
    std::vector<std::string> heard;
    hub.subscribe([&](const NodeEvent& e) { heard.push_back(nameOf(e)); });
    hub.post(node_event::StateChanged{});
    hub.sink()(node_event::BlobStored{"u", "h1", 1});
    hub.post(node_event::BlobStored{"u", "h2", 1});
    EXPECT_TRUE(heard.empty());
    io.run();
    EXPECT_EQ(heard, (std::vector<std::string>{"state", "stored h1", "stored h2"}));
}

TEST(EventHub, UnsubscribedListenerHearsNothingMoreEvenOfEventsAlreadyPosted) {
    asio::io_context io;
    EventHub hub(io.get_executor());
    std::vector<std::string> heard;
    // Captured by reference because the id is not known until the second subscribe() returns. Both
    // subscriptions are made before io.run(), so the first listener reads the real id.
    int second = 0;
    hub.subscribe([&](const NodeEvent&) {
        heard.push_back("first");
        hub.unsubscribe(second);  // mid-delivery, before the second listener's turn
    });
    second = hub.subscribe([&](const NodeEvent&) { heard.push_back("second"); });
    hub.post(node_event::StateChanged{});
    hub.post(node_event::StateChanged{});
    io.run();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "first"}));
}

TEST(EventHub, ThrowingListenerDoesNotStopTheOthers) {
    asio::io_context io;
    EventHub hub(io.get_executor());
    int heard = 0;
    // If this exception left io.run(), it would end the test before the count is checked.
    hub.subscribe([](const NodeEvent&) { throw std::runtime_error("listener broke"); });
    hub.subscribe([&](const NodeEvent&) { ++heard; });
    hub.post(node_event::StateChanged{});
    io.run();
    EXPECT_EQ(heard, 1);
}

TEST(EventHub, WithoutALoopOrAfterTheHubIsGoneNothingIsDelivered) {
    asio::io_context io;
    int heard = 0;
    {
        EventHub noLoop;
        noLoop.subscribe([&](const NodeEvent&) { ++heard; });
        noLoop.post(node_event::StateChanged{});  // dropped: nothing shown yet
        noLoop.adoptLoop(io.get_executor());
        noLoop.post(node_event::StateChanged{});
        io.run();
        EXPECT_EQ(heard, 1);
    }
    NodeEventSink orphan;
    {
        EventHub hub(io.get_executor());
        hub.subscribe([&](const NodeEvent&) { ++heard; });
        orphan = hub.sink();
        orphan(node_event::StateChanged{});  // posted while the hub lives, run after it went
    }
    orphan(node_event::StateChanged{});
    // The earlier run() ran out of work and left the context stopped. Without restart() the next
    // run() would return at once, and an unchanged count would prove nothing.
    io.restart();
    io.run();
    // The 1 comes from the first block; neither orphan event added to it.
    EXPECT_EQ(heard, 1);
}
