/*
 * Looks up each folder in its XDG variable first; the configuration and data folders then fall
 * back to paths under the home folder. The environment is read afresh on each call, and no folder
 * is created here.
 */
#include "util/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/errors.h"

namespace vex {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset.
    if (!v || !*v || !fs::path(v).is_absolute()) return std::nullopt;
    return fs::path(v);
}

}  // namespace

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // pw_dir points into storage that later getpwuid calls may overwrite; the returned path holds
    // its own copy.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    throw StateError("no home folder for the preferences");
}

fs::path configHome() {
    if (auto xdg = absoluteVariable("XDG_CONFIG_HOME")) return *xdg;
    return homeFolder() / ".config";  // only looked up when needed: it may throw
}

fs::path dataHome() {
    if (auto xdg = absoluteVariable("XDG_DATA_HOME")) return *xdg;
    // Unlike configHome, which lets the StateError through, this always has a last resort to try.
    try {
        return homeFolder() / ".local" / "share";
    } catch (const StateError&) {
        return fs::current_path();
    }
}

std::optional<fs::path> runtimeFolder() { return absoluteVariable("XDG_RUNTIME_DIR"); }

}  // namespace vex
