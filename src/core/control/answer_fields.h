#pragma once
// The one strict reader of the node's JSON answers, for every front end
// that shows a node running in another process (the terminal client, the
// desktop window attached over the control socket). Each miss is a
// FormatError naming where it is ("view.snapshot.peers: нет поля name"), so
// an answer of another shape is refused in words, never read as zero or empty.
//
// Pure; any thread. The object read must outlive the reader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vex {

class AnswerFields {
public:
    // where: the name of the answer read, the start of every error text.
    AnswerFields(const boost::json::object& object, std::string where);
    // A value that must be an object, such as a command's result.
    static AnswerFields of(const boost::json::value& value, std::string where);

    bool has(const char* key) const { return _o.if_contains(key) != nullptr; }
    const boost::json::value& at(const char* key) const;
    std::string text(const char* key) const;
    std::optional<std::string> optionalText(const char* key) const;  // null → nullopt
    std::int64_t integer(const char* key) const;
    std::optional<std::int64_t> optionalInteger(const char* key) const;  // null → nullopt
    bool flag(const char* key) const;
    AnswerFields object(const char* key) const;
    const boost::json::array& array(const char* key) const;
    std::vector<std::string> texts(const char* key) const;  // an array of strings
    const std::string& where() const { return _where; }

    // Reads each element of an array of objects with read(AnswerFields).
    template <class T, class Read>
    std::vector<T> list(const char* key, Read read) const {
        std::vector<T> out;
        const std::string itemsWhere = _where + "." + key;
        for (const auto& item : array(key)) out.push_back(read(AnswerFields::of(item, itemsWhere)));
        return out;
    }

private:
    [[noreturn]] void _wrongType(const char* key) const;

    const boost::json::object& _o;
    std::string _where;
};

}  // namespace vex
