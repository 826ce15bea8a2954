// A failure as the person at the screen reads it: Russian where the cause is
// known, the system's message otherwise, and never a class name or a source
// location (Boost's what() appends one).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/display_text.h"
#include "util/errors.h"

using namespace vex;

namespace {

// One failure and the whole sentence expected for it, compared for equality.
struct Case {
    const char* name;
    // A function and not a ready exception, so that the throw happens inside textOf().
    std::function<void()> raise;
    std::string text;
};

// Turns whatever raise throws into text while the handler is still active, since
// std::current_exception() is null outside it. A raise that returns normally gives a string that
// no row expects, so the comparison fails.
std::string textOf(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return failureText(std::current_exception());
    }
    return "nothing thrown";
}

}  // namespace

TEST(FailureText, KnownCausesInWordsOthersByTheirMessage) {
    namespace fs = std::filesystem;
    // The two keychain rows are both StateError and differ in their message alone, so rewording
    // such a message can change what the person reads. The SQLite row with 8 | (1 << 8) passes
    // 264, an extended code whose low byte is the primary code 8; comparing the whole number with
    // 8 would miss it. The rows about folder rights name the path, the full disk does not.
    const Case cases[] = {
        {"port taken", [] { throw PortUnavailableError(7346, EADDRINUSE, "Address already in use"); },
         "порт 7346 занят другой программой"},
        {"port not permitted", [] { throw PortUnavailableError(1024, EACCES, "Permission denied"); },
         "нет прав открыть порт 1024"},
        {"folder not writable",
         [] { throw fs::filesystem_error("create_directories", fs::path("/srv/data"),
                                         std::error_code(EACCES, std::generic_category())); },
         "нет прав на запись в папку «/srv/data»"},
        {"read-only folder",
         [] { throw fs::filesystem_error("create", fs::path("/media/cd"), std::error_code(EROFS, std::generic_category())); },
         "папка «/media/cd» доступна только для чтения"},
        {"disk full",
         [] { throw fs::filesystem_error("write", fs::path("/srv/data/x"), std::error_code(ENOSPC, std::generic_category())); },
         "на диске не осталось места"},
        {"database on a full disk", [] { throw SqliteError(13, "database or disk is full"); }, "на диске не осталось места"},
        {"database not writable", [] { throw SqliteError(8 | (1 << 8), "attempt to write a readonly database"); },
         "нет прав на запись в папку хранилища"},
        {"keychain locked",
         [] { throw StateError("keychain write of ryx.meta_db_key failed: Cannot create an item in a locked collection"); },
         "связка ключей заблокирована: разблокируйте её и повторите"},
        {"keychain missing", [] { throw StateError("failed to persist meta database key"); },
         "связка ключей недоступна: ключ хранилища негде сохранить (нужна служба Secret Service, например GNOME "
         "Keyring)"},
        {"own message", [] { throw ArgumentError("PIN должен содержать 8–12 цифр"); }, "PIN должен содержать 8–12 цифр"},
        {"boost system error", [] { throw boost::system::system_error(boost::asio::error::connection_refused); },
         "Connection refused"},
        {"unknown", [] { throw 42; }, "неизвестная ошибка"},
    };
    for (const Case& c : cases) {
        const std::string text = textOf(c.raise);
        EXPECT_EQ(text, c.text) << c.name;
        // Checked apart from the equality above, so that an edited expected text cannot let a
        // source file, a class name or a scope operator through.
        for (const char* internal : {".hpp", "boost", "Error", "::"})
            EXPECT_EQ(text.find(internal), std::string::npos) << c.name << ": " << text;
    }
}

TEST(FailureText, TheLogKeepsTheKindAndTheSystemsReason) {
    const PortUnavailableError e(7346, EADDRINUSE, "Address already in use");
    // The prefix is StateError and not the name of the thrown class. The system's own reason is
    // not in this line; it stays in e.reason.
    EXPECT_EQ(errorText(e), "StateError: порт 7346 занят другой программой");
    EXPECT_EQ(e.reason, "Address already in use");
}
