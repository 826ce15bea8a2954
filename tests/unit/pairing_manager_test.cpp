/*
 * Exercises PairingManager over a real MetaDb with a clock set by hand. A request names an issued
 * code and may carry a PIN or the code's QR secret. A wrong PIN refuses it whatever else it
 * brings; otherwise a right PIN, the QR secret, an earlier approval or open pairing admits it, and
 * without any of these it waits for a decision. Successful pairing is recorded as a peer. Many
 * tests probe the last second at which a code, a waiting request, a denial or the PIN lock still
 * holds, and the second after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "pairing/pairing_manager.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/base64.h"

using namespace vex;

namespace {

constexpr std::int64_t t0 = 1'700'000'000;
const std::string goodPin = "12345678";

// Makes a well-formed key text from 32 equal bytes, so different fill values give different
// devices' keys.
std::string keyText(std::uint8_t fill) { return "ed25519:" + base64Encode(Bytes(32, fill)); }

// One phone's request; defaults describe a request with no proof at all.
struct Request {
    std::string code;
    std::string name = "Pixel";
    std::string nodeId = "user-1";
    std::string key = keyText(1);
    // An absent PIN and a wrong one are different cases: without a PIN the request can still wait,
    // while a wrong one is denied when PIN pairing is on.
    std::optional<std::string> pin;
    std::optional<std::string> qr;
};

// Indexes by the position of the alternative in PairResult, so the names must stay in the order of
// that variant. Comparing names makes a failed check readable.
const char* kindOf(const PairResult& r) {
    static const char* names[] = {"ok", "pending", "rate_limited", "denied", "bad_code"};
    return names[r.index()];
}

class PairingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(dir));
        // The clock lambda reads the fixture's now on each call, so a test passes time by
        // assigning to it.
        manager = std::make_unique<PairingManager>(*db, "ed25519:NODE", [this] { return now; });
    }

    void TearDown() override {
        // The manager was built on *db, so it goes first. The database is then closed through io
        // before its object is destroyed.
        manager.reset();
        if (db) test::run(io, db->database().close());
        db.reset();
        SecureKeyStore::resetCacheForTests();
    }

    PairResult pair(const Request& r) { return manager->pair(r.code, r.name, r.nodeId, r.key, r.pin, r.qr); }

    // PIN pairing with PIN "12345678"; the hash costs one derivation per test.
    void enablePin() {
        // Both strings are function statics, so a second call within a test configures the same
        // PIN again without the cost of deriving it.
        static const std::string salt = "c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2Fs";
        static const std::string hash = PairingManager::derivePinHash(salt, goodPin);
        manager->configurePin(true, hash, salt);
    }

    std::int64_t now = t0;
    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, "true"};
    test::TempDir tmp;
    std::string dir = tmp.str();
    asio::io_context io;
    std::unique_ptr<MetaDb> db;
    std::unique_ptr<PairingManager> manager;
};

TEST_F(PairingManagerTest, IssuedCodesAreSixDigitsWithA32ByteSecret) {
    std::set<std::string> secrets;
    // None of these codes is used, so all 300 are issued within the same second of the clock.
    for (int i = 0; i < 300; ++i) {
        PairCode c = manager->issueCode();
        ASSERT_EQ(c.code.size(), 6u) << c.code;
        // With six digits and no leading zero, codes lie between 100000 and 999999. Other tests
        // rely on this when they pick a code that cannot have been issued.
        EXPECT_NE(c.code[0], '0');
        EXPECT_EQ(c.code.find_first_not_of("0123456789"), std::string::npos) << c.code;
        ASSERT_EQ(c.qrSecret.size(), 43u);
        // 32 bytes take 44 base64 characters, the last of them padding. The secret leaves that
        // out, so it is put back before decoding.
        auto raw = base64UrlDecode(c.qrSecret + "=");
        ASSERT_TRUE(raw) << c.qrSecret;
        EXPECT_EQ(raw->size(), 32u);
        EXPECT_EQ(c.expiresAt, t0 + 300);
        secrets.insert(c.qrSecret);
    }
    // A set drops duplicates, so 300 entries mean that no secret came twice.
    EXPECT_EQ(secrets.size(), 300u);
}

TEST_F(PairingManagerTest, CodeWorksThroughItsExpirySecondOnly) {
    PairCode a = manager->issueCode();
    PairCode b = manager->issueCode();
    // Exactly expiresAt, which is still inside the lifetime; one second later the other code is
    // refused even with its right secret.
    now = t0 + 300;
    EXPECT_STREQ(kindOf(pair({.code = a.code, .qr = a.qrSecret})), "ok");
    now = t0 + 301;
    EXPECT_STREQ(kindOf(pair({.code = b.code, .qr = b.qrSecret})), "bad_code");
    EXPECT_STREQ(kindOf(pair({.code = "999999"})), "bad_code");  // never issued (or b, already pruned)
}

TEST_F(PairingManagerTest, QrSecretPairsWithoutOtherProofsAndUsesUpTheCode) {
    PairCode c = manager->issueCode();
    // A wrong secret is no proof: the request waits.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .qr = std::string(43, 'A')})), "pending");
    // The failed attempt before this did not use up the code, so the right secret still works.
    auto r = pair({.code = c.code, .qr = c.qrSecret});
    ASSERT_TRUE(std::holds_alternative<PairOk>(r));
    EXPECT_EQ(std::get<PairOk>(r).storagePubkey, "ed25519:NODE");
    EXPECT_TRUE(manager->pendingRequests().empty());  // the waiting request of this device went with it
    // A different device with the right secret is refused, because the first pairing spent the
    // code.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .nodeId = "user-2", .key = keyText(2), .qr = c.qrSecret})), "bad_code");
}

TEST_F(PairingManagerTest, TwoCodesAreValidSideBySide) {
    PairCode a = manager->issueCode();
    PairCode b = manager->issueCode();
    while (b.code == a.code) b = manager->issueCode();
    now = t0 + 10;
    // The answer is pending and not bad_code, since b itself is valid and only the secret is
    // foreign to it. This attempt must not harm a, which pairs next.
    EXPECT_STREQ(kindOf(pair({.code = b.code, .qr = a.qrSecret})), "pending");  // secrets belong to their code
    EXPECT_STREQ(kindOf(pair({.code = a.code, .qr = a.qrSecret})), "ok");
    EXPECT_STREQ(kindOf(pair({.code = b.code, .nodeId = "user-2", .qr = b.qrSecret})), "ok");
}

TEST_F(PairingManagerTest, WrongPinBeatsCorrectQrSecretAndCounts) {
    enablePin();
    PairCode c = manager->issueCode();
    // A valid QR secret does not rescue a wrong PIN. This refusal also counts towards the lock, so
    // the four in the loop below make five.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = "00000000", .qr = c.qrSecret})), "denied");
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = "00000000"})), "denied") << i;
    // That was the fifth wrong PIN: locked now.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = goodPin})), "rate_limited");
}

TEST_F(PairingManagerTest, FiveWrongPinsLockForSixtySeconds) {
    enablePin();
    PairCode c = manager->issueCode();
    const std::string bad = "87654321";
    struct Step {
        // Seconds after t0, not after the previous step.
        std::int64_t at;
        std::string pin;
        const char* expected;
    };
    // The steps share one manager and run in order, each relying on the count and lock left by
    // those before it. The lock starts at second 0 with the fifth wrong PIN, holds through second
    // 59 and is over at 60. The last step comes after four new failures, one short of another
    // lock.
    const Step steps[] = {
        {0, bad, "denied"}, {0, bad, "denied"}, {0, bad, "denied"}, {0, bad, "denied"},
        {0, bad, "denied"},  // the fifth wrong PIN itself
        {1, goodPin, "rate_limited"},
        {30, bad, "rate_limited"},
        {59, bad, "rate_limited"},
        {59, goodPin, "rate_limited"},
        // Lock over; the count was reset and the refused attempts were not counted,
        // so four more wrong PINs do not lock again.
        {60, bad, "denied"}, {60, bad, "denied"}, {60, bad, "denied"}, {60, bad, "denied"},
        {60, goodPin, "ok"},
    };
    int i = 0;
    for (const auto& s : steps) {
        now = t0 + s.at;
        // One code serves all steps: refusals do not use it up, and 60 seconds is well within its
        // 300.
        EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = s.pin})), s.expected) << "step " << i;
        ++i;
    }
}

TEST_F(PairingManagerTest, ConfigurePinReopensTheLock) {
    enablePin();
    PairCode c = manager->issueCode();
    // The results are dropped here because the assertion below shows that the lock was reached.
    for (int i = 0; i < 5; ++i) pair({.code = c.code, .pin = "0"});
    ASSERT_STREQ(kindOf(pair({.code = c.code, .pin = goodPin})), "rate_limited");
    // The same hash and salt are set again, so it is the call itself that lifts the lock and not a
    // change of PIN. The clock has not moved either.
    enablePin();
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = goodPin})), "ok");
}

TEST_F(PairingManagerTest, WrongGuessesWithdrawACodeAfterItsLimit) {
    PairCode c = manager->issueCode();
    // The guess must differ from the issued code, which could by chance be 100000 itself.
    const std::string wrong = c.code == "100000" ? "100001" : "100000";
    const int limit = PairingManager::maxWrongGuessesPerCode;
    // Counts from 1, so it makes limit - 1 guesses and the next wrong one is the last allowed.
    for (int i = 1; i < limit; ++i) ASSERT_STREQ(kindOf(pair({.code = wrong})), "bad_code") << i;
    EXPECT_EQ(manager->takeWithdrawnCodes(), 0);
    // One short of the limit the code still works (here: a waiting request).
    EXPECT_STREQ(kindOf(pair({.code = c.code})), "pending");
    EXPECT_STREQ(kindOf(pair({.code = wrong})), "bad_code");
    // Taking the number also clears it, so a second call reports nothing and each withdrawal is
    // announced once.
    EXPECT_EQ(manager->takeWithdrawnCodes(), 1);
    EXPECT_EQ(manager->takeWithdrawnCodes(), 0);
    // Withdrawn: even its QR secret no longer pairs.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .qr = c.qrSecret})), "bad_code");
    // A code issued afterwards starts with a clean count.
    PairCode next = manager->issueCode();
    // The wrong guesses counted against the earlier code do not weigh on this one.
    EXPECT_STREQ(kindOf(pair({.code = next.code, .qr = next.qrSecret})), "ok");
}

TEST_F(PairingManagerTest, PinHashDerivedAheadGivesTheSameAnswers) {
    enablePin();
    PairCode c = manager->issueCode();
    // Asked only when pair() would check the PIN.
    EXPECT_FALSE(manager->pinSaltToCheck(c.code, "user-1", keyText(1), std::nullopt));
    // Issued codes do not start with 0, so this one is unknown. pair() would refuse it before
    // looking at the PIN, and no derivation is worth its cost.
    EXPECT_FALSE(manager->pinSaltToCheck("000000", "user-1", keyText(1), goodPin));
    const auto salt = manager->pinSaltToCheck(c.code, "user-1", keyText(1), goodPin);
    ASSERT_TRUE(salt);
    // The hash travels with the salt it was made from, so the manager can tell whether it still
    // fits the present configuration.
    const PinHashed right{*salt, PairingManager::derivePinHash(*salt, goodPin)};
    const PinHashed wrong{*salt, PairingManager::derivePinHash(*salt, "87654321")};
    // The PIN and its hash agree here and both are wrong, so a hash derived ahead leads to the
    // same denial as one derived inside pair().
    EXPECT_STREQ(kindOf(manager->pair(c.code, "", "user-1", keyText(1), "87654321", std::nullopt, wrong)), "denied");
    // A hash made with a salt that is no longer configured is derived again.
    const PinHashed stale{"old-salt", wrong.hash};
    // The stale entry carries the hash of the wrong PIN. Getting ok therefore proves that it was
    // set aside and the hash derived again from goodPin.
    EXPECT_STREQ(kindOf(manager->pair(c.code, "", "user-1", keyText(1), goodPin, std::nullopt, stale)), "ok");
    PairCode d = manager->issueCode();
    EXPECT_STREQ(kindOf(manager->pair(d.code, "", "user-2", keyText(2), goodPin, std::nullopt,
                                      PinHashed{*salt, right.hash})), "ok");
    // While the PIN is locked there is nothing to derive.
    PairCode e = manager->issueCode();
    // Five failures are enough for the lock whatever the earlier denial in this test still counts
    // for.
    for (int i = 0; i < 5; ++i) pair({.code = e.code, .pin = "0"});
    EXPECT_FALSE(manager->pinSaltToCheck(e.code, "user-1", keyText(1), goodPin));
}

TEST_F(PairingManagerTest, PinIsIgnoredWhilePinPairingIsOff) {
    const std::string salt = "c2FsdA";
    const std::string hash = PairingManager::derivePinHash(salt, goodPin);
    PairCode c = manager->issueCode();
    // Hash and salt are both usable, so the flag alone keeps PIN pairing off.
    manager->configurePin(false, hash, salt);
    EXPECT_FALSE(manager->pinEnabled());
    // With PIN pairing off, the right PIN proves nothing and the wrong one does no harm: both
    // requests just wait.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = goodPin})), "pending");
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = "0"})), "pending");
    manager->configurePin(true, hash, std::nullopt);  // no salt: stays off
    EXPECT_FALSE(manager->pinEnabled());
    // The PIN is wrong, but it is not looked at, so the QR secret decides.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = "0", .qr = c.qrSecret})), "ok");
}

TEST_F(PairingManagerTest, OpenPairingAdmitsAnyValidCode) {
    manager->openPairing = true;
    PairCode c = manager->issueCode();
    // Open pairing drops the need for a proof, not the need for an issued code.
    EXPECT_STREQ(kindOf(pair({.code = c.code == "100000" ? "100001" : "100000"})), "bad_code");
    EXPECT_STREQ(kindOf(pair({.code = c.code})), "ok");
    // A wrong PIN is still refused before open pairing applies.
    enablePin();
    PairCode e = manager->issueCode();
    // Without the PIN this code would be admitted at once, so the denial shows that the PIN is
    // checked first.
    EXPECT_STREQ(kindOf(pair({.code = e.code, .pin = "0"})), "denied");
}

TEST_F(PairingManagerTest, WaitingRequestIsStableUntilApproved) {
    PairCode c = manager->issueCode();
    // The same request is sent three times. Repeating it is how a phone learns whether it was
    // approved.
    Request req{.code = c.code};
    auto first = pair(req);
    ASSERT_TRUE(std::holds_alternative<PairPending>(first));
    const PendingPairRequest p = std::get<PairPending>(first).request;
    EXPECT_EQ(p.createdAt, t0);
    // A waiting request lives 120 seconds from its creation, less than the 300 of its code.
    EXPECT_EQ(p.expiresAt, t0 + 120);
    EXPECT_EQ(p.nodeId, "user-1");
    EXPECT_EQ(p.name, "Pixel");
    // The id is code, node id and key joined by NULs, base64url without padding.
    EXPECT_EQ(p.requestId.find('='), std::string::npos);
    // Restores the padding for the decoder: a length of 87 gets one '='. The outer % 4 matters
    // when the length is already a multiple of 4, as with 88, where 4 - 0 would add four.
    auto decoded = base64UrlDecode(p.requestId + std::string((4 - p.requestId.size() % 4) % 4, '='));
    ASSERT_TRUE(decoded);
    // The NULs are added as strings of length one, because a NUL inside a literal would end the
    // text there.
    EXPECT_EQ(asString(*decoded), c.code + std::string(1, '\0') + "user-1" + std::string(1, '\0') + keyText(1));

    now = t0 + 10;
    // If the name were part of the id, a renamed phone would open a second request and an approval
    // of the first would miss it.
    req.name = "Renamed";  // not part of the id, and the entry is not refreshed
    auto again = pair(req);
    ASSERT_TRUE(std::holds_alternative<PairPending>(again));
    const auto& q = std::get<PairPending>(again).request;
    EXPECT_EQ(q.requestId, p.requestId);
    EXPECT_EQ(q.createdAt, t0);
    EXPECT_EQ(q.expiresAt, t0 + 120);
    EXPECT_EQ(q.name, "Pixel");
    ASSERT_EQ(manager->pendingRequests().size(), 1u);

    // Approval ends the waiting but does not pair by itself; the phone's next identical request
    // does.
    manager->approve(p.requestId);
    EXPECT_TRUE(manager->pendingRequests().empty());
    EXPECT_STREQ(kindOf(pair(req)), "ok");
}

TEST_F(PairingManagerTest, ApprovalIsUsedUpEvenWhenThePinFails) {
    enablePin();
    PairCode c = manager->issueCode();
    auto first = pair({.code = c.code});
    // std::get throws if the first answer was not pending, so a wrong start ends the test here.
    manager->approve(std::get<PairPending>(first).request.requestId);
    // The approval is consumed by this attempt although the PIN refuses it. The next request,
    // without a PIN, has to wait for a new decision.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .pin = "0"})), "denied");
    EXPECT_STREQ(kindOf(pair({.code = c.code})), "pending");
}

TEST_F(PairingManagerTest, ApprovingAnExpiredRequestIsRefusedAndApprovesNothing) {
    PairCode c = manager->issueCode();
    auto first = pair({.code = c.code});
    const std::string id = std::get<PairPending>(first).request.requestId;
    // The request expired after t0 + 120, but its code is valid until t0 + 300. That is why the
    // phone can ask again below and get a new waiting request instead of bad_code.
    now = t0 + 121;
    EXPECT_THROW(manager->approve(id), PairRequestGone);
    auto again = pair({.code = c.code});
    ASSERT_TRUE(std::holds_alternative<PairPending>(again));
    EXPECT_EQ(std::get<PairPending>(again).request.createdAt, t0 + 121);  // created anew
}

TEST_F(PairingManagerTest, DecidingARequestThatNoLongerWaitsIsAnError) {
    // Each decision comes after another one (or none) on the same request.
    struct Case {
        const char* name;
        // When false, no decision comes first, approveBefore is not read and an id that was never
        // handed out is used.
        bool decidedBefore;
        bool approveBefore;
        bool approve;
    };
    const Case cases[] = {
        {"approve an unknown id", false, false, true},
        {"deny an unknown id", false, false, false},
        {"approve twice", true, true, true},
        {"deny after approving", true, true, false},
        {"approve after denying", true, false, true},
        {"deny twice", true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new code per case gives a new request id, since the code is part of it, so decisions
        // from earlier cases do not carry over.
        PairCode c = manager->issueCode();
        auto first = pair({.code = c.code});
        const std::string id =
            k.decidedBefore ? std::get<PairPending>(first).request.requestId : std::string("no-such-request");
        if (k.decidedBefore) {
            if (k.approveBefore) manager->approve(id);
            else manager->deny(id);
        }
        // Uses try and catch because the exception's id and text are checked too, not just its
        // type.
        try {
            if (k.approve) manager->approve(id);
            else manager->deny(id);
            ADD_FAILURE() << "no error";
        } catch (const PairRequestGone& e) {
            EXPECT_EQ(e.requestId, id);
            // The text is compared exactly, so rewording the message means changing it here as
            // well.
            EXPECT_STREQ(e.what(), "запрос уже не действует: попросите телефон подключиться ещё раз");
        }
    }
}

TEST_F(PairingManagerTest, DeniedRequestIsBlockedForOneHundredTwentySeconds) {
    PairCode c = manager->issueCode();
    const Request req{.code = c.code};
    auto first = pair(req);
    const std::string id = std::get<PairPending>(first).request.requestId;
    // The denial comes 5 seconds after the request, which tells the two starting points apart: the
    // block runs from the denial, through t0 + 125, and not from the creation of the request.
    const std::int64_t t = t0 + 5;
    now = t;
    manager->deny(id);
    EXPECT_TRUE(manager->pendingRequests().empty());
    EXPECT_STREQ(kindOf(pair(req)), "denied");
    now = t + 120;
    EXPECT_STREQ(kindOf(pair(req)), "denied");
    // The first second after the block. The code is still valid, so the same device may wait
    // again, with a fresh creation time.
    now = t + 121;
    auto later = pair(req);
    ASSERT_TRUE(std::holds_alternative<PairPending>(later));
    EXPECT_EQ(std::get<PairPending>(later).request.createdAt, t + 121);
    // Another device under the same code was never denied.
    EXPECT_STREQ(kindOf(pair({.code = c.code, .nodeId = "user-2"})), "pending");
}

TEST_F(PairingManagerTest, PendingRequestsAreNewestFirstAndExpire) {
    PairCode c = manager->issueCode();
    for (int i = 0; i < 3; ++i) {
        now = t0 + i;
        // The node id is part of the request id, so one code carries three separate requests,
        // created one second apart.
        pair({.code = c.code, .nodeId = "user-" + std::to_string(i)});
    }
    auto list = manager->pendingRequests();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].nodeId, "user-2");
    EXPECT_EQ(list[1].nodeId, "user-1");
    EXPECT_EQ(list[2].nodeId, "user-0");
    now = t0 + 120;  // the oldest expires exactly now and survives
    EXPECT_EQ(manager->pendingRequests().size(), 3u);
    // Only user-0, whose limit was t0 + 120, drops out. user-1 expires exactly at t0 + 121 and is
    // still listed.
    now = t0 + 121;
    list = manager->pendingRequests();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].nodeId, "user-1");
}

TEST_F(PairingManagerTest, PairingRecordsThePeer) {
    PairCode c = manager->issueCode();
    // Moved away from t0 so that addedAt must come from the time of pairing and not from when the
    // code was issued.
    now = t0 + 7;
    ASSERT_STREQ(kindOf(pair({.code = c.code, .name = "Pixel 8", .nodeId = "phone-a", .qr = c.qrSecret})), "ok");
    auto peers = db->peers().list();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].userUuid, "phone-a");
    EXPECT_EQ(peers[0].pubkey, keyText(1));
    EXPECT_EQ(peers[0].name, "Pixel 8");
    EXPECT_EQ(peers[0].addedAt, t0 + 7);
    EXPECT_EQ(peers[0].quotaBytes, 0);
    EXPECT_FALSE(peers[0].revoked);

    // Paired again under the same id: the new key and name replace the old ones.
    PairCode d = manager->issueCode();
    // The node id identifies the peer, so a phone with a new key keeps its single entry instead of
    // gaining a second.
    ASSERT_STREQ(kindOf(pair({.code = d.code, .name = "New", .nodeId = "phone-a", .key = keyText(9), .qr = d.qrSecret})), "ok");
    peers = db->peers().list();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].pubkey, keyText(9));
    EXPECT_EQ(peers[0].name, "New");
}

// Pins the derivation to a fixed result. Hashes configured earlier match only while the separator,
// the number of rounds and the encoding stay the same. The salt goes in as plain text, not
// base64-decoded, and the result keeps its '=' padding, unlike QR secrets and request ids.
TEST(PinHash, MatchesAnIndependentComputation) {
    // Obtained with /usr/bin/python3:
    //   d = b"s4lt-AbC_123:12345678"
    //   for _ in range(120000): d = hashlib.sha256(d).digest()
    //   base64.urlsafe_b64encode(d)
    const std::string hash = PairingManager::derivePinHash("s4lt-AbC_123", "12345678");
    EXPECT_EQ(hash, "ndUF9OoVA_ZUVSbA3FB_HPZI8TGt-WSTnwPqv_nJjpM=");
    // A PIN that differs in its last digit must give another hash, so the whole PIN takes part.
    EXPECT_NE(PairingManager::derivePinHash("s4lt-AbC_123", "12345679"), hash);
}

}  // namespace
