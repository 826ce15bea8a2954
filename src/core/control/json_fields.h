#pragma once
// The small JSON shapes that several control answers share: an absent value
// as null, and a usage total as {"bytes","files"}. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "models/records.h"

namespace vex::jsonfields {

inline boost::json::value optionalText(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

template <class Int>
boost::json::value optionalInt(const std::optional<Int>& n) {
    return n ? boost::json::value(static_cast<std::int64_t>(*n)) : boost::json::value(nullptr);
}

inline boost::json::object usageJson(const UsageSums& usage) {
    return boost::json::object{{"bytes", usage.bytes}, {"files", usage.files}};
}

}  // namespace vex::jsonfields
