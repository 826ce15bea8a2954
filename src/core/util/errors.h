#pragma once
// The kinds of failure the node knows, and the one text form that the UI and
// the logs show for any failure.
#include <exception>
#include <stdexcept>
#include <string>

#include "util/language.h"
#include "util/translation.h"

namespace vex {

// Base of the three plain kinds; the text form is "<Kind>: <message>". The
// message is kept as a Text so that a front end shows it in its reader's
// language; what() and message() are the Russian, as the logs show it.
class VexError : public std::runtime_error {
public:
    VexError(const char* kind, Text message)
        : std::runtime_error(message.russian()), _kind(kind), _text(std::move(message)) {}
    const char* kind() const noexcept { return _kind; }
    std::string message() const { return what(); }
    std::string message(Language language) const { return _text.in(language); }
    const Text& text() const { return _text; }

private:
    const char* _kind;
    Text _text;
};

// A broken precondition or an unusable stored state.
class StateError : public VexError {
public:
    explicit StateError(Text message) : VexError("StateError", std::move(message)) {}
};

// The server could not listen on its port: taken by another program, not
// permitted, or another cause given by the system (errnoValue, reason).
// The message names the port and the cause in words a person can act on.
class PortUnavailableError : public StateError {
public:
    PortUnavailableError(int port, int errnoValue, const std::string& reason);
    int port;
    int errnoValue;
    std::string reason;  // the system's message, for the log
};

// Bad input from a caller.
class ArgumentError : public VexError {
public:
    explicit ArgumentError(Text message) : VexError("ArgumentError", std::move(message)) {}
};

// Malformed data.
class FormatError : public VexError {
public:
    explicit FormatError(Text message) : VexError("FormatError", std::move(message)) {}
};

// Bytes that do not hash to the address they were offered for.
class IntegrityError : public std::runtime_error {
public:
    IntegrityError(std::string expected, std::string actual)
        : std::runtime_error("IntegrityError(expected=" + expected + ", actual=" + actual + ")"),
          expected(std::move(expected)), actual(std::move(actual)) {}
    std::string expected;
    std::string actual;
};

// A user id or hash that fails its pattern, or a path that leaves the storage root.
class InvalidAddressError : public std::runtime_error {
public:
    explicit InvalidAddressError(std::string detail)
        : std::runtime_error("InvalidAddressError(" + detail + ")"), detail(std::move(detail)) {}
    std::string detail;
};

// A failure reported by SQLite.
class SqliteError : public VexError {
public:
    SqliteError(int code, std::string message) : VexError("SqliteError", std::move(message)), code(code) {}
    int code;
};

// The text form: the kind's short name, ": ", the message; the two typed
// errors have fixed forms of their own. Without a language: the Russian, for
// logs and the wire; with one: the message in that language, for a person.
std::string errorText(const std::exception& e);
std::string errorText(const std::exception_ptr& e);
std::string errorText(const std::exception& e, Language language);
std::string errorText(const std::exception_ptr& e, Language language);

}  // namespace vex
