/*
 * Turns a parsed JSON object into typed C++ values. The typed reads look their field up through
 * at(), which refuses a missing key, then check its type and leave a mismatch to _wrongType.
 * Readers for nested objects carry a longer path, so an error names the whole way down. The reader
 * holds a reference to the object, and at() and array() return references into it.
 */
#include "control/answer_fields.h"

#include <boost/json.hpp>

#include "util/errors.h"

namespace vex {
namespace json = boost::json;

AnswerFields::AnswerFields(const json::object& object, std::string where) : _o(object), _where(std::move(where)) {}

AnswerFields AnswerFields::of(const json::value& value, std::string where) {
    if (!value.is_object()) throw FormatError(translatable("%1: ожидался объект", {where}));
    return AnswerFields(value.get_object(), std::move(where));
}

const json::value& AnswerFields::at(const char* key) const {
    const json::value* v = _o.if_contains(key);
    if (!v) throw FormatError(translatable("%1: нет поля %2", {_where, key}));
    return *v;
}

std::string AnswerFields::text(const char* key) const {
    const json::value& v = at(key);
    if (!v.is_string()) _wrongType(key);
    return std::string(v.get_string());
}

std::optional<std::string> AnswerFields::optionalText(const char* key) const {
    // Only an explicit null gives nullopt; a missing key still throws in at().
    return at(key).is_null() ? std::nullopt : std::optional(text(key));
}

std::int64_t AnswerFields::integer(const char* key) const {
    const json::value& v = at(key);
    if (v.is_int64()) return v.get_int64();
    // A number may be stored as unsigned even when it fits: 5 is accepted, while
    // 9223372036854775808 is refused, as is a double such as 1.0.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get_uint64());
    _wrongType(key);
}

std::optional<std::int64_t> AnswerFields::optionalInteger(const char* key) const {
    return at(key).is_null() ? std::nullopt : std::optional(integer(key));
}

bool AnswerFields::flag(const char* key) const {
    const json::value& v = at(key);
    if (!v.is_bool()) _wrongType(key);
    return v.get_bool();
}

AnswerFields AnswerFields::object(const char* key) const {
    const json::value& v = at(key);
    if (!v.is_object()) _wrongType(key);
    // Under "view", key "snapshot" gives "view.snapshot".
    return AnswerFields(v.get_object(), _where + "." + key);
}

const json::array& AnswerFields::array(const char* key) const {
    const json::value& v = at(key);
    if (!v.is_array()) _wrongType(key);
    return v.get_array();
}

std::vector<std::string> AnswerFields::texts(const char* key) const {
    std::vector<std::string> out;
    for (const auto& item : array(key)) {
        // One element of another type refuses the whole array.
        if (!item.is_string()) _wrongType(key);
        out.emplace_back(item.get_string());
    }
    return out;
}

void AnswerFields::_wrongType(const char* key) const { throw FormatError(translatable(
    "%1: неверный тип поля %2", {_where, key})); }

}  // namespace vex
