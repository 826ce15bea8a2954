/*
 * Runs each pairing attempt through a fixed sequence: a live code, no standing denial, then a
 * proof (QR secret, earlier approval, PIN or open pairing). With a proof, pair() spends the code
 * and stores the peer; without one it parks a request for the user. approve() and deny() don't
 * answer the phone themselves but leave a mark that its next identical pair() call meets. Codes,
 * their secrets and their guess counts sit in three maps under the same keys and must be added and
 * removed together. Expiry is applied lazily, when a call prunes or checks the time.
 */
#include "pairing/pairing_manager.h"

#include <algorithm>
#include <array>
#include <utility>

#include "storage/meta_db.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace vex {
namespace {

constexpr std::int64_t codeLifetimeSeconds = 300;
constexpr std::int64_t requestLifetimeSeconds = 120;
constexpr std::int64_t denyBlockSeconds = 120;
constexpr std::int64_t pinLockSeconds = 60;
constexpr int pinAttemptsBeforeLock = 5;
constexpr int pinHashRounds = 120000;

}  // namespace

PairingManager::PairingManager(MetaDb& db, std::string storagePubkey, SecondsClock clock)
    : _db(db), _storagePubkey(std::move(storagePubkey)), _clock(std::move(clock)) {}

void PairingManager::configurePin(bool enabled, std::optional<std::string> hash, std::optional<std::string> salt) {
    // pair() dereferences the hash and the salt once this flag is true, so it may be set only when
    // both are present.
    _pinEnabled = enabled && hash.has_value() && salt.has_value();
    _pinHash = std::move(hash);
    _pinSalt = std::move(salt);
    _failedPinAttempts = 0;
    _pinLockedUntil = 0;
}

void PairingManager::applyPolicy(const PairingPolicy& policy) {
    openPairing = policy.openPairing;
    const bool pin = policy.pinEnabled && !policy.openPairing;
    const bool effective = pin && policy.pinHash && policy.pinSalt;
    // Compares the effective state, not the requested one: a policy that asks for a PIN but lacks
    // a hash would otherwise differ on every call. Applying an unchanged policy again must not
    // reset the attempt count or lift a running lock.
    if (effective != _pinEnabled || policy.pinHash != _pinHash || policy.pinSalt != _pinSalt)
        configurePin(pin, policy.pinHash, policy.pinSalt);
}

PairCode PairingManager::issueCode() {
    PairCode pc;
    // A draw from 0 to 899999 becomes 100000 to 999999, so the code has six digits without
    // padding.
    pc.code = std::to_string(crypto::randomUniform(900000) + 100000);
    pc.qrSecret = base64UrlEncode(crypto::randomBytes(32), false);
    pc.expiresAt = _now() + codeLifetimeSeconds;
    // Earlier codes stay live beside the new one. Should the same number be drawn again, these
    // assignments replace its expiry and secret and restart its guess count.
    _codes[pc.code] = pc.expiresAt;
    _qrSecrets[pc.code] = pc.qrSecret;
    _wrongGuesses[pc.code] = 0;
    return pc;
}

std::string PairingManager::_requestId(const std::string& code, const std::string& nodeId,
                                       const std::string& peerPubkey) {
    // The id is computed, not random, so a phone that repeats its attempt lands on the same
    // request, approval or denial. The zero bytes mark where each part ends: without them "ab" +
    // "c" and "a" + "bc" would give the same id. The phone's name is left out, so renaming it
    // doesn't open a second request.
    std::string joined;
    joined.reserve(code.size() + nodeId.size() + peerPubkey.size() + 2);
    joined += code;
    joined += '\0';
    joined += nodeId;
    joined += '\0';
    joined += peerPubkey;
    return base64UrlEncode(asBytes(joined), false);
}

std::string PairingManager::derivePinHash(const std::string& salt, const std::string& pin) {
    std::array<std::uint8_t, 32> digest = crypto::sha256(asBytes(salt + ":" + pin));
    // Starts at 1 because the salted hash above is the first round: 1 + 119,999 = 120,000.
    // Changing the count or the input format makes stored PIN hashes stop matching.
    for (int i = 1; i < pinHashRounds; ++i) digest = crypto::sha256(digest);
    return base64UrlEncode(digest, true);
}

std::string PairingManager::_hashPin(const std::string& salt, const std::string& pin) {
    return derivePinHash(salt, pin);
}

void PairingManager::_prune() {
    const std::int64_t now = _now();
    for (auto it = _codes.begin(); it != _codes.end();) {
        // An entry is still valid in the second it expires: a code issued at 1000 works through
        // 1300 and goes at 1301. The other checks in this class use the same boundary.
        if (it->second < now) {
            // The secret is only ever read under a live code; dropping it with
            // the code keeps the map from growing for the node's lifetime.
            _qrSecrets.erase(it->first);
            _wrongGuesses.erase(it->first);
            it = _codes.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(_pending, [now](const PendingPairRequest& r) { return r.expiresAt < now; });
    std::erase_if(_deniedUntil, [now](const auto& entry) { return entry.second < now; });
}

void PairingManager::_dropCode(const std::string& code) {
    _codes.erase(code);
    _qrSecrets.erase(code);
    _wrongGuesses.erase(code);
}

void PairingManager::_countWrongGuess() {
    // A wrong code can't be tied to the one that was meant, so it counts against all of them.
    // Spent codes are collected first because _dropCode() erases from the map this loop walks.
    std::vector<std::string> spent;
    for (auto& [code, count] : _wrongGuesses)
        if (++count >= maxWrongGuessesPerCode) spent.push_back(code);
    for (const auto& code : spent) {
        _dropCode(code);
        ++_withdrawnCodes;
    }
}

// Reading also resets the count, so each withdrawal is reported once.
int PairingManager::takeWithdrawnCodes() { return std::exchange(_withdrawnCodes, 0); }

std::optional<std::string> PairingManager::pinSaltToCheck(const std::string& code, const std::string& nodeId,
                                                          const std::string& peerPubkey,
                                                          const std::optional<std::string>& pin) {
    // These checks mirror the ones pair() makes before it hashes, and the two must change
    // together. Unlike pair(), this counts no wrong guess and consumes no approval.
    if (!pin || !_pinEnabled || !_pinSalt) return std::nullopt;
    _prune();
    const std::int64_t now = _now();
    auto codeIt = _codes.find(code);
    if (codeIt == _codes.end() || codeIt->second < now) return std::nullopt;
    auto deniedIt = _deniedUntil.find(_requestId(code, nodeId, peerPubkey));
    if (deniedIt != _deniedUntil.end() && deniedIt->second >= now) return std::nullopt;
    if (now < _pinLockedUntil) return std::nullopt;
    return _pinSalt;
}

PairResult PairingManager::pair(const std::string& code, const std::string& name, const std::string& nodeId,
                                const std::string& peerPubkey, const std::optional<std::string>& pin,
                                const std::optional<std::string>& qrSecret,
                                const std::optional<PinHashed>& pinHashed) {
    _prune();
    const std::int64_t now = _now();

    auto codeIt = _codes.find(code);
    // The expiry is tested again because the clock may have moved on a second since _prune() read
    // it.
    if (codeIt == _codes.end() || codeIt->second < now) {
        _countWrongGuess();
        return PairBadCode{};
    }

    const std::string requestId = _requestId(code, nodeId, peerPubkey);

    auto deniedIt = _deniedUntil.find(requestId);
    // Checked before any proof, so a correct PIN or QR secret doesn't override the user's refusal
    // while it lasts.
    if (deniedIt != _deniedUntil.end() && deniedIt->second >= now) return PairDenied{};

    bool qrProof = false;
    if (qrSecret) {
        auto secretIt = _qrSecrets.find(code);
        // The comparison takes the same time wherever the texts differ, so timing doesn't reveal a
        // partial match. A mismatch isn't a refusal: the attempt can still succeed by another
        // proof or wait for approval.
        qrProof = secretIt != _qrSecrets.end() && crypto::constantTimeEquals(asBytes(*qrSecret), asBytes(secretIt->second));
    }

    // An approval is consumed by this attempt whatever its outcome.
    const bool approvalProof = _approved.erase(requestId) > 0;

    bool pinProof = false;
    // A PIN sent while PIN pairing is off is ignored. When it is on, a supplied PIN must be right
    // even if another proof already holds.
    if (pin && _pinEnabled) {
        if (now < _pinLockedUntil) return PairRateLimited{};
        const std::string hash =
            pinHashed && pinHashed->salt == *_pinSalt ? pinHashed->hash : _hashPin(*_pinSalt, *pin);
        if (!crypto::constantTimeEquals(asBytes(hash), asBytes(*_pinHash))) {
            // The count is shared by all phones and cleared by a correct PIN. The fifth miss in a
            // row still answers PairDenied; a lock set at 1000 refuses PINs through 1059, and from
            // 1060 five new attempts are open.
            if (++_failedPinAttempts >= pinAttemptsBeforeLock) {
                _pinLockedUntil = now + pinLockSeconds;
                _failedPinAttempts = 0;
            }
            return PairDenied{};
        }
        _failedPinAttempts = 0;
        pinProof = true;
    }

    if (qrProof || approvalProof || pinProof || openPairing) {
        // A code pairs one phone only. The request this phone may have left waiting goes too, or
        // the user would be asked about a device that is already paired.
        _dropCode(code);
        std::erase_if(_pending, [&](const PendingPairRequest& r) { return r.requestId == requestId; });
        Peer peer;
        peer.userUuid = nodeId;
        peer.pubkey = peerPubkey;
        peer.name = name;
        peer.addedAt = now;
        peer.quotaBytes = 0;
        peer.revoked = false;
        _db.peers().upsert(peer);
        return PairOk{_storagePubkey};
    }

    auto pendingIt = std::find_if(_pending.begin(), _pending.end(),
                                  [&](const PendingPairRequest& r) { return r.requestId == requestId; });
    // Asking again neither extends the waiting time nor updates the name.
    if (pendingIt != _pending.end()) return PairPending{*pendingIt, false};
    PendingPairRequest request{requestId, nodeId, name, now, now + requestLifetimeSeconds};
    _pending.push_back(request);
    return PairPending{std::move(request), true};
}

std::vector<PendingPairRequest> PairingManager::pendingRequests() {
    _prune();
    std::vector<PendingPairRequest> out = _pending;
    // Newest first; requests from the same second keep their arrival order. Only the copy is
    // sorted.
    std::stable_sort(out.begin(), out.end(),
                     [](const PendingPairRequest& a, const PendingPairRequest& b) { return a.createdAt > b.createdAt; });
    return out;
}

void PairingManager::approve(const std::string& requestId) {
    const std::int64_t now = _now();
    auto it = std::find_if(_pending.begin(), _pending.end(),
                           [&](const PendingPairRequest& r) { return r.requestId == requestId; });
    if (it == _pending.end()) throw PairRequestGone(requestId);
    // Nothing is pruned here, so expiry is checked by hand. The request leaves the list either
    // way, and only a live one becomes an approval.
    const bool live = it->expiresAt >= now;
    _pending.erase(it);
    if (!live) throw PairRequestGone(requestId);
    _approved.insert(requestId);
}

void PairingManager::deny(const std::string& requestId) {
    auto it = std::find_if(_pending.begin(), _pending.end(),
                           [&](const PendingPairRequest& r) { return r.requestId == requestId; });
    if (it == _pending.end()) throw PairRequestGone(requestId);
    _pending.erase(it);
    _approved.erase(requestId);
    // Denied at 1000, the same phone with the same code is refused through 1120. Another code
    // gives another id, which this entry doesn't cover.
    _deniedUntil[requestId] = _now() + denyBlockSeconds;
}

}  // namespace vex
