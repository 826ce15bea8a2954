/*
 * Pairs a list in recency order with a hash index of views into its strings, so lookups, moves to
 * the front and evictions take constant time on average.
 */
#include "util/recent_set.h"

#include <algorithm>

namespace vex {

RecentSet::RecentSet(std::size_t capacity) : _capacity(std::max<std::size_t>(capacity, 1)) {}

bool RecentSet::contains(std::string_view text) {
    auto it = _index.find(text);
    if (it == _index.end()) return false;
    _order.splice(_order.begin(), _order, it->second);
    return true;
}

void RecentSet::insert(std::string text) {
    if (contains(text)) return;
    if (_order.size() >= _capacity) {
        // The index entry goes first: its key is a view of the string that pop_back destroys.
        _index.erase(_order.back());
        _order.pop_back();
    }
    _order.push_front(std::move(text));
    _index.emplace(_order.front(), _order.begin());
}

void RecentSet::clear() {
    _index.clear();
    _order.clear();
}

}  // namespace vex
