/*
 * Checks the small shared helpers: encodings, hashing and signing, error texts, the per-key lock,
 * the bounded set, offloaded work, file modes, the disk reserve, the locale choice and names for
 * display. Each test builds what it needs, and those with many inputs run a local table through
 * one function. The coroutine tests drive their own io_context on the test thread while offload
 * moves the work to a pool thread. The locale test changes the process environment, so it saves
 * the four variables first and puts them back at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "util/async.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/disk_space.h"
#include "util/display_text.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/keyed_serializer.h"
#include "util/language.h"
#include "util/recent_set.h"
#include "support/test_support.h"

using namespace vex;

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
    Bytes b32(32, 0xAB);
    auto text = base64Encode(b32);
    // 32 bytes are ten groups of three and two bytes over, so eleven groups of four characters,
    // the last one padded.
    EXPECT_EQ(text.size(), 44u);
    ASSERT_TRUE(base64DecodeCanonical(text));
    EXPECT_EQ(*base64DecodeCanonical(text), b32);
    struct Case { const char* text; bool ok; };
    // Canonical means one text for each value. In "AB==" the B stands for 1, and its low four bits
    // do not fit into the single byte; dropping them would give the same byte as "AA==".
    const Case cases[] = {
        {"AAAA", true}, {"AA==", true}, {"AAA=", true}, {"", true},
        {"AA", false},         // padding missing
        {"AB==", false},       // stray low bits
        {"A-_A", false},       // URL-safe alphabet
        {"AA=A", false}, {"A===", false}, {"AAAA\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base64DecodeCanonical(c.text).has_value(), c.ok) << c.text;
    // The bits of fb ff split into 62, 63 and 60. The first two are where the alphabets differ:
    // "-_" here, "+/" in the standard one below.
    EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}, false), "-_8");
    std::string message = "{\"b\":\"";
    // Appending keeps the text already there, and each call pads on its own: the result is "+/8="
    // followed by "AQ==", not one encoding of the three bytes together.
    base64EncodeAppend(message, Bytes{0xfb, 0xff});
    base64EncodeAppend(message, Bytes{0x01});
    EXPECT_EQ(message, "{\"b\":\"+/8=AQ==");
    EXPECT_EQ(*base64UrlDecode("-_8"), (Bytes{0xfb, 0xff}));
}

TEST(Crypto, Sha256AndEd25519) {
    EXPECT_EQ(crypto::sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    crypto::Sha256 h;
    h.update(asBytes("ab"));
    h.update(asBytes("c"));
    EXPECT_EQ(h.finishHex(), crypto::sha256Hex(asBytes("abc")));
    // RFC 8032 test 1.
    Bytes seed(32);
    const char* seedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    // Two hex digits make one byte: i = 0 reads "9d", i = 1 reads "61".
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(std::stoi(std::string(seedHex + 2 * i, 2), nullptr, 16));
    auto kp = crypto::ed25519FromSeed(seed);
    EXPECT_EQ(toHex(kp.publicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = crypto::ed25519Sign(kp, {});
    EXPECT_TRUE(crypto::ed25519Verify(kp.publicKey, {}, sig));
    // One flipped bit is enough for the signature to be refused, which verify reports as false,
    // not by throwing.
    sig[0] ^= 1;
    EXPECT_FALSE(crypto::ed25519Verify(kp.publicKey, {}, sig));
    EXPECT_THROW(crypto::ed25519FromSeed(Bytes(31)), ArgumentError);
}

TEST(Crypto, AesGcmDetectsTampering) {
    // Key and nonce are random, so the ciphertext differs on each run and only the round trip can
    // be compared.
    Bytes key = crypto::randomBytes(32), nonce = crypto::randomBytes(12);
    std::array<uint8_t, 16> tag{};
    auto ct = crypto::aesGcmEncrypt(key, nonce, asBytes("secret"), tag);
    EXPECT_EQ(asString(crypto::aesGcmDecrypt(key, nonce, ct, tag)), "secret");
    ct[0] ^= 1;
    // The tag covers the ciphertext, so a changed bit ends in an exception and no altered
    // plaintext is handed out.
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, ct, tag), FormatError);
}

// Two layouts are in use: the type name with a colon and the message, or the details in
// parentheses.
TEST(Errors, TextForms) {
    EXPECT_EQ(errorText(StateError("x")), "StateError: x");
    EXPECT_EQ(errorText(ArgumentError("port out of range")), "ArgumentError: port out of range");
    EXPECT_EQ(errorText(IntegrityError("a", "b")), "IntegrityError(expected=a, actual=b)");
    EXPECT_EQ(errorText(InvalidAddressError("bad hash")), "InvalidAddressError(bad hash)");
}

TEST(KeyedSerializer, QueuesHoldersOfOneKeyInArrivalOrder) {
    asio::io_context io;
    KeyedSerializer locks;
    std::vector<std::string> log;
    // Key and name are taken by value so that they live in the coroutine's frame. The captured
    // references live in the lambda object itself, which must therefore outlast io.run().
    auto worker = [&](std::string key, std::string name) -> Task<void> {
        // The guard is held across the wait below and goes only when the coroutine ends, after its
        // "-" entry, so the next holder's "+" cannot come before it.
        auto g = co_await locks.acquire(key);
        log.push_back(name + "+");
        co_await offload([] {});  // a wait while holding the key
        log.push_back(name + "-");
    };
    for (auto n : {"a", "b", "c"}) asio::co_spawn(io, worker("k", n), asio::detached);
    asio::co_spawn(io, worker("other", "x"), asio::detached);
    io.run();
    // a, b, c never overlap; x is independent of them.
    std::vector<std::string> k;
    // The entries of x are left out because where they fall depends on the timing of the pool.
    for (auto& e : log) if (e[0] != 'x') k.push_back(e);
    EXPECT_EQ(k, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    // A key nobody holds or waits for is no longer counted.
    EXPECT_EQ(locks.heldKeys(), 0u);
}

// A cache that runs for days: however many entries pass through it, it holds
// its capacity; what it forgets first is what was least recently added or found.
TEST(RecentSet, HoldsItsCapacityAndForgetsTheLeastRecentFirst) {
    RecentSet set(3);
    // Oldest first, the set reads a b c, then b c a after the lookup of a, then c a d once d is
    // inserted: a lookup counts as a use.
    for (auto t : {"a", "b", "c"}) set.insert(t);
    EXPECT_TRUE(set.contains("a"));  // now the most recent
    set.insert("d");                 // forgets b
    EXPECT_FALSE(set.contains("b"));
    for (auto t : {"a", "c", "d"}) EXPECT_TRUE(set.contains(t)) << t;
    set.insert("c");  // already held: nothing forgotten
    EXPECT_EQ(set.size(), 3u);

    for (int i = 0; i < 100000; ++i) {
        set.insert("/storage/users/u/blobs/" + std::to_string(i));
        ASSERT_LE(set.size(), set.capacity());
    }
    EXPECT_TRUE(set.contains("/storage/users/u/blobs/99999"));
    // With a capacity of 3, the loop leaves 99997, 99998 and 99999, so 99996 is the youngest entry
    // already forgotten.
    EXPECT_FALSE(set.contains("/storage/users/u/blobs/99996"));

    set.eraseIf([](const std::string& t) { return t.ends_with("/99998"); });
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(set.contains("/storage/users/u/blobs/99998"));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains("/storage/users/u/blobs/99999"));
}

// A loop that goes away while its offloaded work still runs (the end of a
// test, a node stopped mid-request) must wait for that work: the pool thread
// still refers to the loop until the job has fully finished.
TEST(Offload, DestroyingTheLoopWaitsForItsRunningJobs) {
    // Atomic because the pool thread writes both flags while the test thread reads them.
    std::atomic<bool> started = false;
    std::atomic<bool> finished = false;
    {
        asio::io_context io;
        auto job = [&] {
            started = true;
            // Keeps the job running while the loop is destroyed; without a wait in that
            // destruction, finished would still be false below.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        };
        asio::co_spawn(io, offload(std::move(job)), asio::detached);
        io.run_one();  // hands the job to the pool
        while (!started) std::this_thread::yield();
        // The job is known to be running by now, not just queued. Nothing runs the loop again, so
        // the wait has to come from its destruction at the end of this scope.
        io.stop();
    }
    EXPECT_TRUE(finished);
}

// The pattern that freed the loop under a finishing pool thread: the caller
// sees its result and destroys the loop at once, many times over. Under
// AddressSanitizer a missing join shows as a use after free.
TEST(Offload, ResultThenImmediateLoopDestructionIsSafe) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        EXPECT_EQ(test::run(io, offload([i] { return i * 2; })), i * 2);
    }
}

TEST(Files, WrittenFilesArePrivateEvenOverAnOlderWorldReadableOne) {
    test::TempDir tmp;
    const auto path = tmp.path() / "keys.json";
    files::writeFileSynced(path, asBytes("old"), 0644);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No mode is given, so the default applies. The file exists already, and the mode passed when
    // opening a file counts only on creation; the 0644 from before must still become 0600.
    files::writeFileSynced(path, asBytes("new"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    files::replaceFileAtomically(tmp.path() / "settings.json", asBytes("{}"));
    ASSERT_EQ(::stat((tmp.path() / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiskSpace, UploadReserveIsTheSmallerOf64MiBAndOnePercent) {
    // One percent of 6400 MiB is exactly 64 MiB, where the two rules meet. Below that the
    // percentage counts, rounded down: 16 MiB gives 167772 bytes. One percent of 1 TiB is over 10
    // GiB, so the fixed 64 MiB counts.
    const struct {
        std::uint64_t total, reserve;
    } cases[] = {
        {0, 0},
        {16ull << 20, (16ull << 20) / 100},
        {6400ull << 20, 64ull << 20},
        {1ull << 40, 64ull << 20},
    };
    for (const auto& c : cases) EXPECT_EQ(uploadReserve(c.total), c.reserve) << c.total;
    test::TempDir tmp;
    EXPECT_TRUE(diskSpace(tmp.path()));
    // On a nearly full disk the answer may rightly be false even for an upload of 0 bytes. The
    // reserve is at most 64 MiB, so that is accepted only with less than this available.
    EXPECT_TRUE(leavesReserve(tmp.path(), 0) || diskSpace(tmp.path())->available < (64ull << 20));
    EXPECT_FALSE(leavesReserve(tmp.path(), std::uint64_t(1) << 62));
    // A path that cannot be asked does not refuse.
    EXPECT_TRUE(leavesReserve(tmp.path() / "missing" / "deeper", 1));
}

TEST(Language, FollowsTheFirstSetLocaleVariable) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    vex::Language expected;
  };
  // Columns are in order of precedence: "en:ru" in LANGUAGE beats a Russian LC_ALL, and LC_ALL
  // beats LC_MESSAGES, which beats LANG. Only the first entry of LANGUAGE decides. The code must
  // be whole, so "english" is not English, and what is not English comes out as Russian.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, vex::Language::Russian},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", vex::Language::English},
      {nullptr, nullptr, nullptr, "C.UTF-8", vex::Language::Russian},
      {nullptr, nullptr, nullptr, "POSIX", vex::Language::Russian},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", vex::Language::Russian},
      {nullptr, nullptr, nullptr, "english", vex::Language::Russian},
      {"", "", "", "en_GB", vex::Language::English},
      {nullptr, nullptr, "ru_RU.UTF-8", "en_US.UTF-8", vex::Language::Russian},
      {nullptr, "en_US.UTF-8", "ru_RU.UTF-8", "C", vex::Language::English},
      {"en:ru", "ru_RU.UTF-8", nullptr, nullptr, vex::Language::English},
      {"ru:en", "en_US.UTF-8", nullptr, nullptr, vex::Language::Russian},
      {":en", "C", nullptr, nullptr, vex::Language::Russian},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Values are copied because a later setenv may invalidate the pointer from getenv; had tells a
  // variable that was unset from one set to nothing.
  std::string saved[4];
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* value = std::getenv(names[i]);
    had[i] = value != nullptr;
    if (had[i]) saved[i] = value;
  }
  for (const Case& c : cases) {
    const char* values[] = {c.language, c.lcAll, c.lcMessages, c.lang};
    for (int i = 0; i < 4; ++i) {
      if (values[i] == nullptr) ::unsetenv(names[i]);
      else ::setenv(names[i], values[i], 1);
    }
    // A failed EXPECT lets the loop go on, so the environment is still restored below.
    EXPECT_EQ(vex::languageFromEnvironment(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
        << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
  }
  for (int i = 0; i < 4; ++i) {
    if (had[i]) ::setenv(names[i], saved[i].c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

// A name inside a sentence: controls that could turn the sentence around are
// dropped and right-to-left names isolated; other names are left as they are.
TEST(DisplayText, IsolatedNameKeepsTheSentenceInOrder) {
    const std::string fsi = "\u2068", pdi = "\u2069";
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"latin", "Pixel 8", "Pixel 8"},
        {"cyrillic", "Пиксель", "Пиксель"},
        {"empty", "", ""},
        {"right-to-left override", "evil\u202Eeliforp", fsi + "evileliforp" + pdi},
        {"every embedding and isolate control", "\u202A\u202B\u202C\u202D\u202Ea\u2066\u2067\u2068\u2069",
         fsi + "a" + pdi},
        {"an unpaired isolate cannot swallow the closing PDI", "x\u2066", fsi + "x" + pdi},
        {"hebrew letters kept, isolated", "\u05E9\u05DC\u05D5\u05DD 2", fsi + "\u05E9\u05DC\u05D5\u05DD 2" + pdi},
        {"arabic letters", "\u0647\u0627\u062A\u0641", fsi + "\u0647\u0627\u062A\u0641" + pdi},
        {"a broken byte stays a byte", "a\xE2\x80", "a\xE2\x80"},
        {"marks are harmless and kept", "a\u200Eb", "a\u200Eb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vex::isolatedName(c.in), c.out);
    }
}
