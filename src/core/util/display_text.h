#pragma once
// Sizes, times and failures as the console and the desktop program show
// them. Pure functions of their argument (formatTimestamp also of the
// process's time zone); callable from any thread.
#include <cstdint>
#include <exception>
#include <string>

namespace vex {

// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB": binary multiples with decimal
// prefixes; one decimal for KB and MB, two for GB; GB is the largest unit.
std::string formatBytes(std::int64_t bytes);

// "05.03.2026 09:07" in the local time zone; seconds are never shown.
std::string formatTimestamp(std::int64_t unixSeconds);

// A failure as a person reads it, starting in lower case so that it can
// follow "Ошибка: ". The program's own Russian text where the cause is known
// (port taken, folder not writable, disk full, keychain locked or missing);
// otherwise the message alone: a system error's message() (never Boost's
// what(), which appends the source location), never a kind or class name.
// Logs keep errorText (errors.h), which names the kind.
std::string failureText(const std::exception& e);
std::string failureText(const std::exception_ptr& e);

}  // namespace vex
