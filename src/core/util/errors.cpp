/*
 * Builds the one-line text form of a failure, choosing it by the exception's dynamic type. The
 * overloads without a language ask for Russian, and the exception_ptr ones rethrow to recover the
 * object and pass it to the exception overload. portMessage supplies the wording that
 * PortUnavailableError hands to its base class.
 */
#include "util/errors.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace vex {

namespace {

Text portMessage(int port, int errnoValue, const std::string& reason) {
    const std::string p = std::to_string(port);
    if (errnoValue == EADDRINUSE) return translatable("порт %1 занят другой программой", {p});
    if (errnoValue == EACCES || errnoValue == EPERM) return translatable("нет прав открыть порт %1", {p});
    // Here the system's own reason is included, as the cause is not one of those worded above.
    return translatable("порт %1 недоступен: %2", {p, reason});
}

}  // namespace

PortUnavailableError::PortUnavailableError(int port, int errnoValue, const std::string& reason)
    : StateError(portMessage(port, errnoValue, reason)), port(port), errnoValue(errnoValue), reason(reason) {}

std::string errorText(const std::exception& e) { return errorText(e, Language::Russian); }

std::string errorText(const std::exception& e, Language language) {
    // The prefix is the kind stored at construction, so a PortUnavailableError reads as
    // "StateError: ...", the kind its base class sets.
    if (auto* v = dynamic_cast<const VexError*>(&e)) return std::string(v->kind()) + ": " + v->message(language);
    if (dynamic_cast<const IntegrityError*>(&e) || dynamic_cast<const InvalidAddressError*>(&e)) return e.what();
    if (auto* w = dynamic_cast<const WordedError*>(&e)) return w->words().in(language);
    // Tested before std::system_error, its base class, to keep its own prefix.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return std::string("FileSystemError: ") + e.what();
    if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const boost::system::system_error*>(&e)) return std::string("SystemError: ") + e.what();
    return e.what();
}

std::string errorText(const std::exception_ptr& e) { return errorText(e, Language::Russian); }

std::string errorText(const std::exception_ptr& e, Language language) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return errorText(ex, language);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vex
