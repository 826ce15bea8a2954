#pragma once
// An in-loop queue per key: at most one holder per key at a time, the others
// wait in arrival order. Used so that an upload, a delete and a garbage
// collection of the same (user id, hash) never interleave. Not a thread lock:
// every call happens on the node loop.
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "util/async.h"

namespace vex {

class KeyedSerializer {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : _owner(other._owner), _key(std::move(other._key)) { other._owner = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        friend class KeyedSerializer;
        Guard(KeyedSerializer* owner, std::string key) : _owner(owner), _key(std::move(key)) {}
        KeyedSerializer* _owner = nullptr;
        std::string _key;
    };

    KeyedSerializer();
    ~KeyedSerializer();
    KeyedSerializer(const KeyedSerializer&) = delete;
    KeyedSerializer& operator=(const KeyedSerializer&) = delete;

    // Waits until the key is free, then holds it until the guard goes.
    Task<Guard> acquire(std::string key);

    // Number of keys currently held (for tests).
    std::size_t heldKeys() const { return _entries.size(); }

private:
    struct Waiter;
    struct Entry {
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    void _release(const std::string& key);
    std::unordered_map<std::string, Entry> _entries;
};

}  // namespace vex
