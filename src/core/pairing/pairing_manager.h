#pragma once
// Decides whether a phone presenting a pairing code becomes a paired device:
// codes with QR secrets (five minutes), an optional PIN with a lock after five
// wrong attempts, open pairing, and requests that wait for the user's approval.
// All state but the paired devices lives in memory. Synchronous; node loop only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "models/pairing_records.h"
#include "util/clock.h"
#include "util/errors.h"

namespace vex {

class MetaDb;

struct PairOk {
    std::string storagePubkey;
};
struct PairPending {
    PendingPairRequest request;
    bool created = false;  // this attempt opened the request (not a phone asking again)
};
struct PairRateLimited {};
struct PairDenied {};
struct PairBadCode {};
using PairResult = std::variant<PairOk, PairPending, PairRateLimited, PairDenied, PairBadCode>;

// A PIN hash derived ahead of pair(), off the node loop, with the salt it used.
struct PinHashed {
    std::string salt;
    std::string hash;
};

// How phones may pair without the user's approval, as the settings say.
struct PairingPolicy {
    bool pinEnabled = false;
    std::optional<std::string> pinHash;
    std::optional<std::string> pinSalt;
    bool openPairing = false;
};

// A pairing request that is no longer waiting for a decision; the message is
// what the desktop shows, and the command table names the request instead.
class PairRequestGone : public StateError {
public:
    explicit PairRequestGone(const std::string& requestId)
        : StateError(translatable("запрос уже не действует: попросите телефон подключиться ещё раз"
                                  )), requestId(requestId) {}
    const std::string requestId;
};

class PairingManager {
public:
    // clock: whole seconds since the epoch; tests inject their own.
    PairingManager(MetaDb& db, std::string storagePubkey, SecondsClock clock = nowSeconds);

    // Sets the PIN (on only with a hash and a salt) and forgets failed attempts and the lock.
    void configurePin(bool enabled, std::optional<std::string> hash = std::nullopt,
                      std::optional<std::string> salt = std::nullopt);
    // The one place the pairing rules meet: open pairing as given, and the PIN
    // as given unless open pairing is on, which turns it off. The PIN is
    // configured again (attempts and lock forgotten) only when it changes.
    void applyPolicy(const PairingPolicy& policy);
    PairCode issueCode();
    // pinHashed: the given PIN's hash when the caller derived it already (see
    // pinSaltToCheck); used only if its salt is still the configured one,
    // otherwise pair() derives the hash itself. The answers are the same.
    PairResult pair(const std::string& code, const std::string& name, const std::string& nodeId,
                    const std::string& peerPubkey, const std::optional<std::string>& pin,
                    const std::optional<std::string>& qrSecret,
                    const std::optional<PinHashed>& pinHashed = std::nullopt);
    // The salt pair() would hash the PIN with for this attempt right now (a
    // live code, the request not denied, PIN pairing on and not locked), else
    // nothing. Lets the caller derive the hash on the offload pool first, and
    // only for attempts whose hash would be computed anyway.
    std::optional<std::string> pinSaltToCheck(const std::string& code, const std::string& nodeId,
                                              const std::string& peerPubkey, const std::optional<std::string>& pin);
    // Every answer PairBadCode is a wrong guess against each live code; a
    // code that has seen this many is withdrawn, so that guessing a live code
    // stays impractical however many addresses the guesses come from
    // (at most 100 guesses out of 900,000 codes: below 0.012 % per code).
    static constexpr int maxWrongGuessesPerCode = 100;
    // How many codes were withdrawn that way since the last call (the caller audits them).
    int takeWithdrawnCodes();
    std::vector<PendingPairRequest> pendingRequests();
    // Decide a waiting request. PairRequestGone when it is not waiting (never
    // came, decided already, or expired: an expired one is dropped then).
    void approve(const std::string& requestId);
    void deny(const std::string& requestId);

    // 120,000 rounds of SHA-256 over salt + ":" + pin, base64url with padding.
    static std::string derivePinHash(const std::string& salt, const std::string& pin);

    bool openPairing = false;
    bool pinEnabled() const { return _pinEnabled; }
    const std::string& storagePubkey() const { return _storagePubkey; }

private:
    std::int64_t _now() const { return _clock(); }
    void _prune();
    void _dropCode(const std::string& code);
    void _countWrongGuess();
    static std::string _requestId(const std::string& code, const std::string& nodeId, const std::string& peerPubkey);
    static std::string _hashPin(const std::string& salt, const std::string& pin);

    MetaDb& _db;
    std::string _storagePubkey;
    SecondsClock _clock;
    std::map<std::string, std::int64_t> _codes;
    std::map<std::string, std::string> _qrSecrets;
    std::map<std::string, int> _wrongGuesses;  // per live code
    int _withdrawnCodes = 0;
    std::vector<PendingPairRequest> _pending;  // insertion order
    std::set<std::string> _approved;
    std::map<std::string, std::int64_t> _deniedUntil;
    std::optional<std::string> _pinHash;
    std::optional<std::string> _pinSalt;
    bool _pinEnabled = false;
    int _failedPinAttempts = 0;
    std::int64_t _pinLockedUntil = 0;
};

}  // namespace vex
