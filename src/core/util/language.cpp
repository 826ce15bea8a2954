#include "util/language.h"

#include <atomic>
#include <cstdlib>

namespace vex {

Language languageOfLocale(std::string_view name) {
  if (name == "en" || name.starts_with("en_") || name.starts_with("en.") || name.starts_with("en@")) {
    return Language::English;
  }
  return Language::Russian;
}

std::string_view languageCode(Language language) { return language == Language::English ? "en" : "ru"; }

Language languageFromEnvironment() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name(value);
    // LANGUAGE is a priority list ("en_GB:en:ru"); its first entry decides.
    if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    if (name.empty()) continue;
    return languageOfLocale(name);
  }
  return Language::Russian;
}

namespace {
// Read by texts on any thread (the node loop, the GUI thread); an atomic so
// that a change made at start is seen everywhere without a lock.
std::atomic<Language>& chosenLanguage() {
  static std::atomic<Language> language{languageFromEnvironment()};
  return language;
}
}  // namespace

Language currentLanguage() { return chosenLanguage().load(std::memory_order_relaxed); }

void setCurrentLanguage(Language language) { chosenLanguage().store(language, std::memory_order_relaxed); }

}  // namespace vex
