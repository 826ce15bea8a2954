#pragma once
// The web page's password: a second way to start a session besides the
// one-time link, set with `vex-storage-node web-password`. Only its Argon2id
// hash (libsodium crypto_pwhash_str, interactive limits) is kept, in the
// settings file; hashing and checking run off the loop.
//
// Guessing is limited as the pairing PIN is: after kMaxWrongPasswords wrong
// passwords in a row every attempt is refused for kPasswordLockout without
// being checked, and one check runs at a time (a second attempt meanwhile is
// refused as busy), so parallel guesses cannot pass the count.
//
// Threading: the node loop only. The clock is injected for tests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "services/preferences_store.h"
#include "util/async.h"

namespace vex {

// Whether a password's hash is kept in store (false when it cannot be read).
bool webPasswordKept(const PreferencesStore& store);

class WebPassword {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxWrongPasswords = 5;
    static constexpr auto kPasswordLockout = std::chrono::minutes(1);
    static constexpr std::size_t kMinLength = 10;

    explicit WebPassword(std::function<Clock::time_point()> now = &Clock::now);

    // Reads the kept hash; a store that cannot be read leaves no password.
    void load(const PreferencesStore& store);
    bool isSet() const { return _hash.has_value(); }

    // Sets (or with nullopt removes) the password and keeps its hash in store.
    // ArgumentError "Пароль должен быть не короче 10 символов" for a short one.
    Task<void> change(std::optional<std::string> password, PreferencesStore store);

    enum class Outcome { accepted, wrong, lockedOut, busy, notSet };
    Task<Outcome> check(std::string candidate);

private:
    std::function<Clock::time_point()> _now;
    std::optional<std::string> _hash;
    int _wrong = 0;
    Clock::time_point _lockedUntil{};
    bool _checking = false;
};

}  // namespace vex
