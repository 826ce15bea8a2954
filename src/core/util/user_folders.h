#pragma once
// The current user's folders by the XDG base-directory rules: a variable
// whose value is not an absolute path is ignored, as the rules ask.
#include <filesystem>
#include <optional>

namespace vex {

// $HOME, else the account's home from the user database. StateError when neither names one.
std::filesystem::path homeFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME, else ~/.local/share; the working folder when there is no home at all.
std::filesystem::path dataHome();
// $XDG_RUNTIME_DIR; absent when it is not set.
std::optional<std::filesystem::path> runtimeFolder();

}  // namespace vex
