/*
 * Turns names, sizes, times and exceptions into words a person reads. isolatedName decodes UTF-8
 * one code point at a time to decide whether a name could reorder the text around it. failureText
 * tests an exception's dynamic type in a fixed order, passing errno values on to ioText and key
 * store failures to keychainText. The exception_ptr overload rethrows to reach the same path, and
 * failureWords runs it once per language.
 */
#include "util/display_text.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "util/errors.h"
#include "util/translation.h"



namespace vex {

namespace {

// The code point starting at text[i] and its length in bytes; a broken
// sequence counts as one byte of its own.
std::pair<char32_t, std::size_t> codePointAt(const std::string& text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length: 0 means one byte, 110 two, 1110 three,
    // 11110 four. Anything else, such as a stray continuation byte, gives 0 and is returned below
    // with length 1, so a caller's loop still advances.
    const std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return {b0, 1};
    // Keeps the payload bits of the first byte; each continuation byte then adds six more. E2 80
    // AE goes 0x2, 0x80, 0x202E, which directionalControl recognises.
    char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // The value returned for a broken byte is at most 0xFF, below the ranges tested by
        // directionalControl and rightToLeft, so it cannot cause isolation by itself.
        if ((b >> 6) != 0x2) return {b0, 1};
        c = (c << 6) | (b & 0x3f);
    }
    return {c, length};
}

bool directionalControl(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

// Hebrew, Arabic, Syriac, Thaana, N'Ko and the rest up to U+08FF, their
// presentation forms, and the right-to-left scripts beyond the BMP.
bool rightToLeft(char32_t c) {
    return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff) ||
           (c >= 0x10800 && c <= 0x10fff) || (c >= 0x1e800 && c <= 0x1efff);
}

}  // namespace

std::string isolatedName(const std::string& name) {
    bool needed = false;
    // The first code point that calls for isolation ends the scan.
    for (std::size_t i = 0; i < name.size() && !needed;) {
        const auto [c, length] = codePointAt(name, i);
        needed = directionalControl(c) || rightToLeft(c);
        i += length;
    }
    if (!needed) return name;
    std::string out = "\u2068";  // FSI
    for (std::size_t i = 0; i < name.size();) {
        const auto [c, length] = codePointAt(name, i);
        // The dropped range includes FSI and PDI themselves, so a name cannot close the isolate
        // before the PDI appended at the end. Broken bytes are copied unchanged.
        if (!directionalControl(c)) out.append(name, i, length);
        i += length;
    }
    return out + "\u2069";  // PDI
}

std::string formatBytes(std::int64_t bytes) {
    constexpr std::int64_t kib = 1024;
    constexpr std::int64_t mib = kib * 1024;
    constexpr std::int64_t gib = mib * 1024;
    char buf[64];
    // Negative counts also end here and print as plain bytes.
    if (bytes < kib) return std::to_string(bytes) + " B";
    // The unit is chosen from the exact count, before rounding: 1536 prints as 1.5 KB, and 1048575
    // as 1024.0 KB.
    if (bytes < mib) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / kib);
    else if (bytes < gib) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / mib);
    else std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / gib);
    return buf;
}

std::string formatTimestamp(std::int64_t unixSeconds, Language language) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::tzset();  // follow TZ changes made while the process runs
    // localtime_r fails when the year does not fit in tm_year; the result is then an empty string.
    if (!::localtime_r(&t, &local)) return {};
    char buf[64];
    if (language == Language::English) {
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                  local.tm_hour, local.tm_min);
    return buf;
}

}  // namespace vex

namespace vex {
namespace {

// SQLite's primary result codes for a folder we may not write or a full disk
// (sqlite3.h's values; this file does not depend on SQLite).
constexpr int kSqlitePerm = 3, kSqliteReadOnly = 8, kSqliteFull = 13, kSqliteCantOpen = 14;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// What an errno means for the folder or disk the node works in.
std::string ioText(int errnoValue, const std::string& message, const std::string& path, Language language) {
    // Picks the wording that names the folder only when a path is known, so that no empty quotes
    // appear in the sentence.
    auto say = [&](const std::string& withPath, const std::string& withoutPath) {
        return path.empty() ? withoutPath : fillIn(withPath, {path});
    };
    switch (errnoValue) {
    case ENOSPC:
    case EDQUOT: return translate("на диске не осталось места", language);
    case EACCES:
    case EPERM:
        return say(translate("нет прав на запись в папку «%1»",
                             language), translate("нет прав на запись в папку", language));
    case EROFS:
        return say(translate("папка «%1» доступна только для чтения", language),
                   translate("папка доступна только для чтения", language));
    case ENOENT: return say(translate("папка «%1» не найдена", language), translate("папка не найдена", language));
    case ENOTDIR:
        return say(translate("путь «%1» ведёт не к папке", language), translate("путь ведёт не к папке", language));
    // An errno without wording of its own keeps the system's message, followed by the quoted path
    // if there is one.
    default: return path.empty() ? message : message + " «" + path + "»";
    }
}

// Keychain failures come from libsecret or the key store; say what to do.
std::string keychainText(const std::string& message, Language language) {
    // The search is case-sensitive, so both spellings of the word are tried.
    if (contains(message, "locked") || contains(message, "Locked") || contains(message, "dismissed"))
        return translate("связка ключей заблокирована: разблокируйте её и повторите", language);
    return translate("связка ключей недоступна: ключ хранилища негде сохранить (нужна служба Secret Service, например "
                     "GNOME Keyring)",
                     language);
}

}  // namespace

std::string failureText(const std::exception& e, Language language) {
    // SqliteError derives from VexError, so it has to be tested before the VexError branch, which
    // would otherwise take it.
    if (auto* sq = dynamic_cast<const SqliteError*>(&e)) {
        // SQLite keeps the primary code in the low byte: the extended code 1032 gives 1032 & 0xff
        // = 8, the read-only case.
        const int code = sq->code & 0xff;  // the primary code of an extended one
        if (code == kSqliteFull) return ioText(ENOSPC, sq->message(), {}, language);
        if (code == kSqliteReadOnly || code == kSqliteCantOpen || code == kSqlitePerm)
            return translate("нет прав на запись в папку хранилища", language);
        return fillIn(translate("ошибка базы данных: %1", language), {sq->message()});
    }
    if (auto* v = dynamic_cast<const VexError*>(&e)) {
        const std::string m = v->message();
        // Key store failures are recognised by their message text alone. Rewording such a message
        // where it is thrown sends it to the general return below instead of keychainText.
        if (m.rfind("keychain ", 0) == 0 || contains(m, "persist meta database key") ||
            contains(m, "persist storage identity") || contains(m, "storage identity into keystore"))
            return keychainText(m, language);
        return v->message(language);
    }
    // filesystem_error derives from std::system_error, so it must come before that branch, which
    // would lose the path.
    if (auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return ioText(f->code().value(), f->code().message(), f->path1().string(), language);
    if (auto* b = dynamic_cast<const boost::system::system_error*>(&e))
        return ioText(b->code().value(), b->code().message(), {}, language);
    if (auto* s = dynamic_cast<const std::system_error*>(&e))
        return ioText(s->code().value(), s->code().message(), {}, language);
    if (dynamic_cast<const std::bad_alloc*>(&e)) return translate("не хватило памяти", language);
    if (auto* w = dynamic_cast<const WordedError*>(&e)) return w->words().in(language);
    return e.what();
}

Text failureWords(const std::exception& e) {
    // Both languages are rendered now and captured as strings, because the exception may be gone
    // by the time the text is read.
    return Text::rendered([russian = failureText(e, Language::Russian), english = failureText(e, Language::English)](
                              Language language) { return language == Language::English ? english : russian; });
}

std::string failureText(const std::exception_ptr& e, Language language) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return failureText(ex, language);
    } catch (...) {
        // A thrown object that is not a std::exception has no message to show, so it gets a fixed
        // phrase.
        return translate("неизвестная ошибка", language);
    }
}

}  // namespace vex
