#pragma once
// Where the storage service's and its node's events meet their listeners.
// Every event is posted to the hub's loop and delivered there, never from
// inside the call that raised it, so a listener may call back into whoever
// raised it. Listeners hear events one at a time, in the order they were
// posted; one that is unsubscribed hears nothing more, even of events already
// posted, and a hub that is gone delivers nothing.
//
// Threading: subscribe, unsubscribe and adoptLoop on the loop; post and the
// node sink from the loop (the node calls its sink mid-operation). Before it
// has a loop the hub drops what is posted: nothing has been shown yet, so
// there is nothing to tell.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "models/node_events.h"
#include "util/async.h"

namespace vex {

class EventHub {
public:
    using Listener = std::function<void(const NodeEvent&)>;

    explicit EventHub(asio::any_io_executor loop = {});

    // Takes loop as the hub's loop unless it has one already.
    void adoptLoop(const asio::any_io_executor& loop);

    // Returns an id for unsubscribe. A listener that throws is logged and the
    // others still hear the event.
    int subscribe(Listener listener);
    void unsubscribe(int id);

    void post(NodeEvent event) const;
    // What a node is given to hand its events over: posts them like post().
    // It may outlive the hub.
    NodeEventSink sink() const;

private:
    struct Listeners;
    static void _postTo(const asio::any_io_executor& loop, std::weak_ptr<Listeners> listeners, NodeEvent event);

    asio::any_io_executor _loop;
    std::shared_ptr<Listeners> _listeners;  // posted deliveries hold it weakly
};

}  // namespace vex
