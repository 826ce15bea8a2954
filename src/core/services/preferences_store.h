#pragma once
// The application's preferences: a JSON object of string, integer and boolean
// values in one file (settings.json). Every write replaces the whole file
// atomically. Each call reads the file afresh, so two stores on the same file
// agree. A file that is not a JSON object is reported as FormatError and is
// never overwritten; a missing file is an empty store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vex {

class PreferencesStore {
public:
    // $XDG_CONFIG_HOME/vex-storage/settings.json, else ~/.config/vex-storage/settings.json.
    PreferencesStore();
    explicit PreferencesStore(std::filesystem::path file);

    static std::filesystem::path defaultPath();
    const std::filesystem::path& path() const { return _file; }

    // Absent when the key is missing; FormatError when it holds another type.
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<std::int64_t> getInt(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;

    void setString(const std::string& key, const std::string& value);
    void setInt(const std::string& key, std::int64_t value);
    void setBool(const std::string& key, bool value);
    // Removing a missing key changes nothing (and writes nothing).
    void remove(const std::string& key);
    // Several changes in one atomic replacement of the file: edit gets the
    // current values and changes them. Nothing is written when edit throws
    // or changes nothing.
    void update(const std::function<void(boost::json::object&)>& edit);

private:
    boost::json::object _read() const;
    void _write(const boost::json::object& values);

    std::filesystem::path _file;
};

}  // namespace vex
