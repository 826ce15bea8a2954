#pragma once
// A set of strings that holds at most `capacity` of them: adding one to a
// full set forgets the one least recently added or found. For caches of
// facts that can be learnt again, where a forgotten entry costs work, never
// correctness. Not thread-safe: the owner guards it.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vex {

class RecentSet {
public:
    // A capacity of 0 counts as 1.
    explicit RecentSet(std::size_t capacity);
    RecentSet(const RecentSet&) = delete;
    RecentSet& operator=(const RecentSet&) = delete;

    // Whether text is held; a hit makes it the most recent.
    bool contains(std::string_view text);
    // Holds text as the most recent, forgetting the least recent if full.
    void insert(std::string text);
    // Forgets every entry for which pred(entry) is true.
    template <class Pred>
    void eraseIf(Pred pred) {
        for (auto it = _order.begin(); it != _order.end();) {
            if (pred(std::as_const(*it))) {
                _index.erase(*it);
                it = _order.erase(it);
            } else {
                ++it;
            }
        }
    }
    void clear();
    std::size_t size() const { return _order.size(); }
    std::size_t capacity() const { return _capacity; }

private:
    std::size_t _capacity;
    std::list<std::string> _order;  // most recent first; the index's keys point into it
    std::unordered_map<std::string_view, std::list<std::string>::iterator> _index;
};

}  // namespace vex
