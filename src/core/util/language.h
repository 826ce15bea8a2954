#pragma once
// Which language a person reads: Russian, the product's own, or English for
// an English locale. Chosen once at start from the environment (or by the
// desktop's own preference) and read by every text that a person sees; wire
// texts and log lines never depend on it.
#include <string_view>

namespace vex {

enum class Language { Russian, English };

// The language of one locale name as the C library spells it ("en_US.UTF-8",
// "en", "ru_RU", "C"): English for "en" and "en_*", Russian for everything
// else, including "C", "POSIX" and an empty name.
Language languageOfLocale(std::string_view localeName);

// The language of this process's environment: the first of LANGUAGE (its
// first entry), LC_ALL, LC_MESSAGES and LANG that is set and not empty.
Language languageFromEnvironment();

// Its two-letter code, as a page's lang attribute and the control
// protocol's "language" field spell it: "ru" or "en".
std::string_view languageCode(Language language);

// The language in use. Starts as languageFromEnvironment(); set it before
// any thread but the caller's reads it (at start, or from the desktop's
// preference before the node starts).
Language currentLanguage();
void setCurrentLanguage(Language language);

}  // namespace vex
