#pragma once
// The web page's static files (page/ in the source tree), embedded into the
// program at build time: nothing is read from disk or fetched at run time.
// index.html is served as "/". Pure; any thread.
#include <string_view>

namespace vex {

struct WebAsset {
    std::string_view path;         // "/", "/app.js", ...
    std::string_view contentType;  // with its charset where it is text
    std::string_view body;
};

// The file served at path, or nullptr.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace vex
