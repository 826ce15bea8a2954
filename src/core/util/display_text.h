#pragma once
// Sizes, times and failures as the console and the desktop program show
// them. Pure functions of their argument (formatTimestamp also of the
// process's time zone); callable from any thread.
#include <cstdint>
#include <exception>
#include <string>

#include "util/language.h"
#include "util/translation.h"

namespace vex {

// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB": binary multiples with decimal
// prefixes; one decimal for KB and MB, two for GB; GB is the largest unit.
std::string formatBytes(std::int64_t bytes);

// A phone's name (or any text a phone chose) as it may sit inside a sentence.
// A name with directional controls (U+202A..U+202E, U+2066..U+2069) or
// right-to-left letters loses the controls and is isolated between FSI and
// PDI, so that the sentence around it keeps its order whichever way its
// letters run; the letters are kept. Any other name cannot reorder the
// left-to-right sentences it sits in, and comes back as it is.
std::string isolatedName(const std::string& name);

// "05.03.2026 09:07" (Russian) or "2026-03-05 09:07" (English) in the local
// time zone; seconds are never shown.
std::string formatTimestamp(std::int64_t unixSeconds, Language language = currentLanguage());

// A failure as a person reads it, starting in lower case so that it can
// follow "Ошибка: ", in the given language. The program's own text where
// the cause is known (port taken, folder not writable, disk full, keychain
// locked or missing);
// otherwise the message alone: a system error's message() (never Boost's
// what(), which appends the source location), never a kind or class name.
// Logs keep errorText (errors.h), which names the kind.
std::string failureText(const std::exception& e, Language language = currentLanguage());
std::string failureText(const std::exception_ptr& e, Language language = currentLanguage());
// failureText kept for whoever reads it later, in their language.
Text failureWords(const std::exception& e);

}  // namespace vex
