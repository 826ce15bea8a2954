/*
 * Turns a password into a kept hash and checks candidates against it, handing the slow Argon2 work
 * to offload and applying the result after the await. load and change fill _hash, which check
 * compares against. change writes the store before the copy in memory, so a write that throws
 * leaves the old password in force.
 */
#include "web/web_password.h"

#include <sodium.h>

#include <cstdio>

#include "util/errors.h"

namespace vex {
namespace {

constexpr const char* kWebPasswordKey = "web_password_argon2id";

// The returned string holds the salt and the cost settings too, so checking needs nothing else.
std::string hashWebPassword(const std::string& password) {
    if (sodium_init() < 0) throw StateError("libsodium initialisation failed");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw StateError(translatable("не хватило памяти, чтобы сохранить пароль"));
    return out;
}

bool webPasswordMatches(const std::string& hash, const std::string& candidate) {
    if (sodium_init() < 0) throw StateError("libsodium initialisation failed");
    return crypto_pwhash_str_verify(hash.c_str(), candidate.data(), candidate.size()) == 0;
}

}  // namespace

bool webPasswordKept(const PreferencesStore& store) {
    try {
        return store.getString(kWebPasswordKey).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

WebPassword::WebPassword(std::function<Clock::time_point()> now) : _now(std::move(now)) {}

void WebPassword::load(const PreferencesStore& store) {
    try {
        _hash = store.getString(kWebPasswordKey);
    } catch (const std::exception& e) {
        // The failure is logged and any hash loaded earlier is dropped, so check then answers
        // notSet.
        std::fprintf(stderr, "web: the password hash is unreadable: %s\n", errorText(e).c_str());
        _hash.reset();
    }
}

Task<void> WebPassword::change(std::optional<std::string> password, PreferencesStore store) {
    if (!password) {
        store.remove(kWebPasswordKey);
        _hash.reset();
        co_return;
    }
    // Counted in characters as a person types them, not in bytes.
    std::size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped: six Cyrillic letters are 12 bytes but count
    // as 6, too short.
    for (unsigned char c : *password)
        if ((c & 0xC0) != 0x80) ++characters;
    if (characters < kMinLength) throw ArgumentError(translatable("Пароль должен быть не короче 10 символов"));
    auto job = [password = std::move(*password)]() mutable {
        std::string hash = hashWebPassword(password);
        sodium_memzero(password.data(), password.size());
        return hash;
    };
    std::string hash = co_await offload(std::move(job));
    store.setString(kWebPasswordKey, hash);
    _hash = std::move(hash);
    // A new password starts with a fresh count and lifts a running lockout.
    _wrong = 0;
    _lockedUntil = {};
}

Task<WebPassword::Outcome> WebPassword::check(std::string candidate) {
    if (!_hash) co_return Outcome::notSet;
    if (_now() < _lockedUntil) co_return Outcome::lockedOut;
    if (_checking) co_return Outcome::busy;
    _checking = true;
    // Clears the flag on an exception as well; otherwise every later attempt would be answered
    // busy.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{_checking};
    // The job gets its own copy of the hash, as change or load may replace _hash during the await.
    auto job = [hash = *_hash, candidate = std::move(candidate)]() mutable {
        const bool ok = webPasswordMatches(hash, candidate);
        sodium_memzero(candidate.data(), candidate.size());
        return ok;
    };
    const bool ok = co_await offload(std::move(job));
    if (ok) {
        _wrong = 0;
        co_return Outcome::accepted;
    }
    // The fifth wrong password in a row is itself answered lockedOut. The count restarts at 0, so
    // five more are possible after the lockout.
    if (++_wrong >= kMaxWrongPasswords) {
        _wrong = 0;
        _lockedUntil = _now() + kPasswordLockout;
        co_return Outcome::lockedOut;
    }
    co_return Outcome::wrong;
}

}  // namespace vex
