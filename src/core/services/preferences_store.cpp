/*
 * Keeps preferences in a JSON file without caching them: a getter parses the file, and a setter
 * parses it, changes one value in memory and writes the whole object back. Because a write starts
 * from a successful read, a damaged or unreadable file raises an error before anything could
 * replace it. Read, change and write are separate steps with no lock around them, so writers must
 * take turns.
 */
#include "services/preferences_store.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/bytes.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/user_folders.h"

namespace vex {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string fileLabel(const fs::path& file) { return "preferences file " + file.string(); }

}  // namespace

PreferencesStore::PreferencesStore() : _file(defaultPath()) {}

PreferencesStore::PreferencesStore(fs::path file) : _file(std::move(file)) {}

fs::path PreferencesStore::defaultPath() {
    return configHome() / "vex-storage" / "settings.json";
}

json::object PreferencesStore::_read() const {
    Bytes raw;
    try {
        raw = files::readFile(_file);
    } catch (const fs::filesystem_error& e) {
        // Just a missing file counts as empty. Another error, such as denied access, must go on to
        // the caller, or the next setter would replace existing preferences with a single key.
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
    std::error_code ec;
    json::value v = json::parse(asString(raw), ec);
    if (ec) throw FormatError(fileLabel(_file) + " is not valid JSON: " + ec.message());
    if (!v.is_object()) throw FormatError(fileLabel(_file) + " does not hold a JSON object");
    return std::move(v.as_object());
}

void PreferencesStore::_write(const json::object& values) {
    // The first write may come before the folder exists; an existing folder is no error.
    fs::create_directories(_file.parent_path());
    // The file holds the PIN hash and salt: readable by the user only.
    files::replaceFileAtomically(_file, asBytes(json::serialize(values)), 0600);
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
    json::object o = _read();
    const json::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw FormatError("preference \"" + key + "\" is not a string");
    return std::string(v->as_string());
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) const {
    json::object o = _read();
    const json::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    // The parser yields an unsigned value for integers too large for int64: 9223372036854775808 is
    // one above the limit and is refused. A number written as 1.0 is a double and is refused as
    // well.
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->as_uint64());
    }
    throw FormatError("preference \"" + key + "\" is not an integer");
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
    json::object o = _read();
    const json::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) throw FormatError("preference \"" + key + "\" is not a boolean");
    return v->as_bool();
}

void PreferencesStore::setString(const std::string& key, const std::string& value) {
    json::object o = _read();
    o[key] = value;
    _write(o);
}

void PreferencesStore::setInt(const std::string& key, std::int64_t value) {
    json::object o = _read();
    o[key] = value;
    _write(o);
}

void PreferencesStore::setBool(const std::string& key, bool value) {
    json::object o = _read();
    o[key] = value;
    _write(o);
}

void PreferencesStore::remove(const std::string& key) {
    json::object o = _read();
    // erase returns how many entries went, so 0 means there is nothing to write.
    if (o.erase(key) == 0) return;
    _write(o);
}

void PreferencesStore::update(const std::function<void(json::object&)>& edit) {
    // The edit works on a copy, so if it throws, the file is untouched. Comparing the copy with
    // the original also skips the write when values were set to what they already were.
    const json::object before = _read();
    json::object after = before;
    edit(after);
    if (after != before) _write(after);
}

}  // namespace vex
