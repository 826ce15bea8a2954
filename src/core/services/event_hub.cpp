/*
 * Delivers events to listeners through handlers posted to one loop. Both ways in, the hub's own
 * post and the sink given to a node, end in the same static function, which needs the loop and a
 * weak reference but no hub. The listener table is shared between the hub and a delivery just
 * while that delivery runs.
 */
#include "services/event_hub.h"

#include <iostream>
#include <map>
#include <vector>

#include <boost/asio/post.hpp>

#include "util/errors.h"

namespace vex {

struct EventHub::Listeners {
    std::map<int, Listener> byId;
    int nextId = 1;
};

EventHub::EventHub(asio::any_io_executor loop) : _loop(std::move(loop)), _listeners(std::make_shared<Listeners>()) {}

void EventHub::adoptLoop(const asio::any_io_executor& loop) {
    if (!_loop) _loop = loop;
}

int EventHub::subscribe(Listener listener) {
    const int id = _listeners->nextId++;
    _listeners->byId.emplace(id, std::move(listener));
    return id;
}

void EventHub::unsubscribe(int id) { _listeners->byId.erase(id); }

void EventHub::post(NodeEvent event) const { _postTo(_loop, _listeners, std::move(event)); }

NodeEventSink EventHub::sink() const {
    // The loop is copied now: a sink taken before adoptLoop keeps an empty one and drops its
    // events.
    return [loop = _loop, weak = std::weak_ptr<Listeners>(_listeners)](NodeEvent event) {
        _postTo(loop, weak, std::move(event));
    };
}

void EventHub::_postTo(const asio::any_io_executor& loop, std::weak_ptr<Listeners> listenersRef, NodeEvent event) {
    if (!loop) return;
    asio::post(loop, [weak = std::move(listenersRef), event = std::move(event)] {
        auto listeners = weak.lock();
        if (!listeners) return;
        // Listeners may change the map while it is walked, so the ids are copied and looked up
        // again. If listener 1 removes 2, then 2 is skipped; one added now waits for the next
        // event.
        std::vector<int> ids;
        for (const auto& entry : listeners->byId) ids.push_back(entry.first);
        for (int id : ids) {
            auto it = listeners->byId.find(id);
            if (it == listeners->byId.end()) continue;
            Listener listener = it->second;  // it may unsubscribe itself
            try {
                listener(event);
            } catch (const std::exception& e) {
                std::cerr << "event listener failed: " << errorText(e) << std::endl;
            }
        }
    });
}

}  // namespace vex
