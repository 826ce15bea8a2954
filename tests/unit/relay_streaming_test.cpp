// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Relayed bodies in pieces: the streaming base64 decoder, the message reader
// that decodes an invoke's body as it arrives, the response sent in pieces,
// and the memory budget that relayed transfers share.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "net/relay_invoke.h"
#include "net/relay_memory_budget.h"
#include "net/relay_message_reader.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace vex {
namespace {

namespace json = boost::json;
using Kind = RelayIncoming::Kind;

// Every way of cutting `text` into pieces of `step` characters, for a few
// steps, including one piece for all of it.
const std::vector<std::size_t> kSteps = {1, 2, 3, 5, 7, 64, 1 << 20};

// Returns the same shape as base64DecodeCanonical, so results compare directly. The results of
// feed can be ignored here because a refusal sticks and finish() reports it. Bytes decoded before
// a refusal are dropped with `out`.
std::optional<Bytes> decodeInPieces(std::string_view text, std::size_t step) {
    Base64StreamDecoder decoder;
    Bytes out;
    for (std::size_t at = 0; at < text.size(); at += step) decoder.feed(text.substr(at, step), out);
    if (!decoder.finish()) return std::nullopt;
    return out;
}

TEST(Base64StreamDecoder, AcceptsAndRefusesWhatTheWholeTextDecoderDoesWhereverItIsCut) {
    // The whole-text decoder supplies the expected result, so the two rows only group the texts.
    // Some refusals are subtle: "YR==" has the right length and alphabet, but R is 17 (010001) and
    // its four low bits, which belong to no byte, are not zero; "YQ==" is the canonical form.
    // "YWJ=" fails likewise on its two spare bits.
    const std::vector<std::string> texts = {
        "", "YQ==", "YWI=", "YWJj", "YWJjZA==", "+/8=", "////", "AAAA",
        // refused
        "YQ", "YWI", "YQ=", "Y===", "====", "=", "YR==", "YWJ=", "YQ==YQ==", "YQ==\n", "YW=j", "-_8=", "YWJj\n",
        " YWJj", "YWJjZA=", "YWJjZ===", "YWJjZA==A", "YWJj====", "YQ===", "\xc3\xa9YWJ",
    };
    for (const auto& text : texts) {
        const auto whole = base64DecodeCanonical(text);
        for (const std::size_t step : kSteps) EXPECT_EQ(decodeInPieces(text, step), whole) << text << " step " << step;
    }

    // The fixed seed repeats the same bytes on every run. Sizes 1, 2 and 3 end in two, one and no
    // padding characters, and 4097 leaves two bytes over after 1365 groups. Steps such as 3, 5 and
    // 7 split the groups of four characters, so the decoder must carry a partial group from one
    // feed to the next.
    std::mt19937 random(7);
    for (std::size_t size : {1u, 2u, 3u, 4u, 100u, 4097u}) {
        Bytes bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string text = base64Encode(bytes);
        for (const std::size_t step : kSteps) EXPECT_EQ(decodeInPieces(text, step), bytes) << size << " step " << step;
    }
}

// A refusal is final for the decoder: the third piece is valid by itself and is still refused, and
// the "abc" from before the bad piece stays untouched.
TEST(Base64StreamDecoder, NothingIsAppendedOnceRefused) {
    Base64StreamDecoder decoder;
    Bytes out;
    EXPECT_TRUE(decoder.feed("YWJj", out));
    EXPECT_FALSE(decoder.feed("Y*Jj", out));
    EXPECT_FALSE(decoder.feed("YWJj", out));
    EXPECT_EQ(asString(out), "abc");
    EXPECT_FALSE(decoder.finish());
}

// The reader, fed in pieces, with the caller taking the body's bytes as
// they come (as the agent does).
struct PieceRead {
    RelayIncoming incoming;
    Bytes taken;  // bytes the caller took of the last body begun
    // Last count seen from the reader; a difference means that another body has begun.
    std::uint64_t bodyStarts = 0;
};

PieceRead readInPieces(std::string_view message, std::size_t step, bool take = true) {
    RelayMessageReader reader;
    PieceRead out;
    for (std::size_t at = 0; at < message.size(); at += step) {
        reader.feed(message.substr(at, step));
        // This check must come before the bytes are taken, because after feed the reader's buffer
        // already holds bytes of the new body. With "eHl6" followed by a duplicate "YWJj", the
        // "xyz" already taken is thrown away when the count reaches 2, and "abc" is collected from
        // there.
        if (reader.bodyStarts() != out.bodyStarts) {
            out.bodyStarts = reader.bodyStarts();
            out.taken.clear();
        }
        if (take) {
            out.taken.insert(out.taken.end(), reader.body().begin(), reader.body().end());
            reader.body().clear();
        }
    }
    out.incoming = reader.finish(true);
    // A body start can also show up only in finish(), so the count is compared once more. What the
    // caller has not taken comes back in incoming.body and is the end of the body, hence appended.
    if (reader.bodyStarts() != out.bodyStarts) out.taken.clear();
    out.taken.insert(out.taken.end(), out.incoming.body.begin(), out.incoming.body.end());
    return out;
}

// `bodyJson` is raw JSON, so a string needs its own quotes. `before` is inserted ahead of the
// final body_b64 and must end in a comma; the tests use it to make duplicate keys.
std::string invokeWithBody(const std::string& bodyJson, const std::string& before = "") {
    return R"({"id":"r","method":"PUT","path":"/ryx/blob/u/h","headers":{},)" + before + R"("body_b64":)" + bodyJson +
           "}";
}

TEST(RelayMessageReader, DecidesAsTheWholeMessageIsDecidedHoweverItArrives) {
    const std::string big = base64Encode(Bytes(200000, 0x41));
    // The last rows place body_b64 below the top level or use keys one character longer or
    // shorter. "%%%" is not base64, so a reader that took one of these for the body would give a
    // different result.
    const std::vector<std::string> messages = {
        R"({"id":"a","method":"GET","path":"/ryx/health","headers":{}})",
        R"({"type":"invoke","id":"a","method":"get","path":"/ryx/usage?user_id=u","headers":{"Range":"bytes=0-1"}})",
        R"({"type":"ping","method":"GET","path":"/ryx/health"})",
        R"({"type":null,"id":"a","method":"GET","path":"/ryx/health","headers":{}})",
        R"({"id":7,"method":"GET","path":"/ryx/health","headers":{}})",
        R"({"method":"GET"})",
        R"(  {"id":"a","method":"GET","path":"/ryx/health","headers":{}}  )",
        invokeWithBody(R"("YWJj")"),
        invokeWithBody(R"("")"),
        invokeWithBody("null"),
        invokeWithBody("12"),
        invokeWithBody("{}"),
        invokeWithBody("[\"YWJj\"]"),
        invokeWithBody(R"("YWI")"),
        invokeWithBody(R"("Y\u0057Jj")"),      // escaped in JSON, canonical once unescaped
        invokeWithBody(R"("YW\nJj")"),         // a line feed inside
        invokeWithBody("\"" + big + "\""),
        invokeWithBody("\"" + big.substr(0, 1000) + "*" + big.substr(1000) + "\""),  // bad base64 in its middle
        invokeWithBody(R"("YWJj")", R"("body_b64":"eHl6",)"),  // duplicate: the last counts
        invokeWithBody("null", R"("body_b64":"eHl6",)"),
        R"({"body_b64":"YWJj","id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{}})",  // body first
        R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{"x":{"body_b64":"YWJj"}}})",
        R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"nested":{"body_b64":"%%%"}})",
        R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b64x":"%%%"})",
        R"({"id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{},"body_b6":"%%%"})",
    };
    for (const auto& message : messages) {
        // _onMessage on the complete text is the reference, so this test demands agreement and
        // does not state which outcome is right.
        const RelayIncoming whole = RelayInvoke::_onMessage(message, true);
        for (const std::size_t step : kSteps) {
            const PieceRead read = readInPieces(message, step);
            EXPECT_EQ(read.incoming.kind, whole.kind) << message << " step " << step;
            EXPECT_EQ(read.incoming.id, whole.id) << message;
            EXPECT_EQ(read.incoming.method, whole.method) << message;
            EXPECT_EQ(read.incoming.path, whole.path) << message;
            EXPECT_EQ(read.incoming.headers, whole.headers) << message;
            EXPECT_EQ(read.incoming.error, whole.error) << message;
            // Bodies are compared for invokes only. A body refused halfway has already given its
            // first bytes to the caller, who must discard them once finish() reports another kind.
            if (whole.kind == Kind::invoke) {
                EXPECT_EQ(read.taken, whole.body) << message << " step " << step;
            }
        }
    }
}

TEST(RelayMessageReader, BodiesAreTheDecodedBytesAndRefusedOnesAreInvalidInvokes) {
    struct Case {
        std::string name;
        std::string message;
        Kind kind;
        std::string body;
    };
    const std::string big = base64Encode(Bytes(100000, 0x5a));
    // Here the outcomes are written out, not taken from another decoder. The bad character in the
    // big body replaces one and keeps the length, so only the alphabet check can refuse it. "null"
    // after a string gives an empty body, so the earlier "xyz" must not survive. The ping is
    // ignored despite its bad body, because the type outweighs the body's state.
    const std::vector<Case> cases = {
        {"plain", invokeWithBody(R"("YWJj")"), Kind::invoke, "abc"},
        {"escaped", invokeWithBody(R"("Y\u0057Jj")"), Kind::invoke, "abc"},
        {"big", invokeWithBody("\"" + big + "\""), Kind::invoke, std::string(100000, 'Z')},
        {"last duplicate", invokeWithBody(R"("YWJj")", R"("body_b64":"eHl6",)"), Kind::invoke, "abc"},
        {"null after a string", invokeWithBody("null", R"("body_b64":"eHl6",)"), Kind::invoke, ""},
        {"body first", R"({"body_b64":"eHl6","id":"a","method":"PUT","path":"/ryx/blob/u/h","headers":{}})",
         Kind::invoke, "xyz"},
        {"bad base64 in the middle", invokeWithBody("\"" + big.substr(0, 5000) + "!" + big.substr(5001) + "\""),
         Kind::invalidInvoke, ""},
        {"line feed in the middle", invokeWithBody(R"("YW\nJj")"), Kind::invalidInvoke, ""},
        {"a good body replaced by a bad one", invokeWithBody(R"("YW")", R"("body_b64":"eHl6",)"), Kind::invalidInvoke, ""},
        {"not an invoke", R"({"type":"ping","method":"PUT","path":"/ryx/blob/u/h","body_b64":"!!"})", Kind::ignored, ""},
    };
    for (const auto& c : cases) {
        for (const std::size_t step : {1ul, 4096ul, 1ul << 20}) {
            const PieceRead read = readInPieces(c.message, step);
            EXPECT_EQ(read.incoming.kind, c.kind) << c.name;
            if (c.kind == Kind::invoke) {
                EXPECT_EQ(asString(read.taken), c.body) << c.name << " step " << step;
            }
        }
        // Left with the reader, the body arrives whole in the result.
        const PieceRead kept = readInPieces(c.message, 4096, false);
        if (c.kind == Kind::invoke) {
            EXPECT_EQ(asString(kept.incoming.body), c.body) << c.name;
        }
    }
}

TEST(RelayMessageReader, ARefusedBodyStopsGivingBytesAndANewOneIsCounted) {
    RelayMessageReader reader;
    // The string is still open, yet its first four characters are already decoded: bytes are
    // available before the closing quote arrives.
    reader.feed(R"({"body_b64":"YWJj)");
    EXPECT_EQ(reader.bodyStarts(), 1u);
    EXPECT_EQ(asString(reader.body()), "abc");
    reader.body().clear();
    // The valid characters behind the "*" in the same piece give no bytes either.
    reader.feed("*YWJj");
    EXPECT_TRUE(reader.bodyRefused());
    EXPECT_TRUE(reader.body().empty());
    // The first quote closes the refused string. The second body_b64 then starts afresh, clearing
    // the refusal and raising the count.
    reader.feed(R"(","body_b64":"eHl6)");
    EXPECT_EQ(reader.bodyStarts(), 2u);
    EXPECT_FALSE(reader.bodyRefused());
    EXPECT_EQ(asString(reader.body()), "xyz");
}

TEST(RelayMessageReader, BadJsonIsReportedWithTheParsersOwnTextWhereverItIsCut) {
    // The bracket text is well formed but nests 40 deep, beyond the default depth limit of 32 in
    // Boost.JSON. The "\xff" text fails as invalid UTF-8.
    const std::vector<std::string> texts = {
        "{", "", "{\"a\":1,}", "not json", "{\"a\":1} x", "{\"a\":1}{}", "{\"body_b64\":\"YWJj",
        invokeWithBody("\"YWJj"),  // cut off in the middle of its body
        "{\"a\":\"\xff\"}", std::string(40, '[') + std::string(40, ']'),
    };
    for (const auto& text : texts) {
        json::error_code ec;
        (void)json::parse(text, ec);
        // Guards the table: a text that parsed without error would have no message to compare
        // with.
        ASSERT_TRUE(ec) << text;
        for (const std::size_t step : kSteps) {
            const PieceRead read = readInPieces(text, step);
            EXPECT_EQ(read.incoming.kind, Kind::badMessage) << text;
            EXPECT_EQ(read.incoming.error, "FormatError: " + ec.message()) << text << " step " << step;
            EXPECT_TRUE(read.incoming.body.empty());
        }
    }
}

TEST(RelayMessageReader, AMessageOverTheLimitIsBadWhateverItHolds) {
    RelayMessageReader reader;
    reader.feed("{\"a\":1} x");  // a JSON error first, then too large
    // The loop below ends only because size() goes on counting after the JSON error.
    const std::string spaces(1 << 20, ' ');
    while (reader.size() <= RelayInvoke::maxMessageBytes) reader.feed(spaces);
    const RelayIncoming in = reader.finish(true);
    EXPECT_EQ(in.kind, Kind::badMessage);
    // The size outweighs the earlier JSON error, so the fixed text appears and not the parser's
    // message.
    EXPECT_EQ(in.error, "FormatError: invalid relay message");

    RelayMessageReader binary;
    // finish(false) gives the fixed text even though nothing was fed, while finish(true) on an
    // empty message reports the parser's message, as the "" row above shows.
    EXPECT_EQ(binary.finish(false).error, "FormatError: invalid relay message");
}

TEST(RelayMessageReader, BodyLimitIsSixtyFourMiBOfDecodedBytes) {
    // At 64 MiB both sizes encode to the same length: 67108864 and 67108865 bytes each need
    // 22369622 groups, or 89478488 characters. The length of the text therefore cannot tell them
    // apart, and the limit has to count decoded bytes.
    for (const auto& [size, accepted] : std::vector<std::pair<std::size_t, bool>>{
             {RelayInvoke::maxBodyBytes, true}, {RelayInvoke::maxBodyBytes + 1, false}}) {
        const std::string message = invokeWithBody("\"" + base64Encode(Bytes(size, 1)) + "\"");
        RelayMessageReader reader;
        std::size_t taken = 0;
        for (std::size_t at = 0; at < message.size(); at += 65536) {
            reader.feed(std::string_view(message).substr(at, 65536));
            taken += reader.body().size();
            // 65536 characters decode to about 49152 bytes, so the bound leaves room for a group
            // carried over from the piece before.
            EXPECT_LE(reader.body().size(), 65536u);  // never more than one piece's worth waits to be taken
            reader.body().clear();
        }
        const RelayIncoming in = reader.finish(true);
        EXPECT_EQ(in.kind, accepted ? Kind::invoke : Kind::invalidInvoke) << size;
        // The count is not checked for the refused size, since bytes may have been handed out
        // before the limit was hit.
        if (accepted) {
            EXPECT_EQ(taken, size);
        }
    }
}

TEST(RelayResponses, HeadBodyAndTailMakeTheWholeMessage) {
    const HeaderList headers = {{"content-type", "application/octet-stream"}, {"content-length", "5"}};
    // The lengths cover every remainder modulo 3, and the quote in the id must be escaped alike in
    // both forms. When a body is encoded in several pieces, each but the last must be a multiple
    // of three bytes, or padding would land inside the string.
    for (const std::string body : {"", "a", "ab", "abc", "hello"}) {
        EXPECT_EQ(RelayInvoke::_responseHead(std::string("i\""), 200, headers) + base64Encode(asBytes(body)) +
                      std::string(RelayInvoke::responseTail),
                  RelayInvoke::_responseMessage(std::string("i\""), 200, headers, asBytes(body)));
    }
    // Without an id the member is left out, not written as null. The head stops just after the
    // opening quote, so base64 text can follow directly.
    EXPECT_EQ(RelayInvoke::_responseHead(std::nullopt, 404, {}), R"({"type":"response","status":404,"headers":{},"body_b64":")");
}

// --- the memory budget ------------------------------------------------------

// Holds a lease until `released`, then lets go after one more turn of the loop.
Task<void> holdFor(std::shared_ptr<RelayMemoryBudget> budget, std::size_t bytes, asio::steady_timer& release,
                   const bool& released, std::vector<std::size_t>& order, std::size_t& peakSeen) {
    // The lease lives in the coroutine frame and is given back when the coroutine ends. The
    // reference parameters must outlive the coroutine, which is why the test declares them before
    // it runs the loop.
    auto lease = co_await budget->acquire(bytes);
    order.push_back(bytes);
    peakSeen = std::max(peakSeen, budget->inUse());
    boost::system::error_code ec;
    // cancel() ends only waits already pending, and the timer's expiry is time_point::max(). A
    // waiter admitted after the release would hang here without the flag. The cancellation arrives
    // in `ec` and is not thrown.
    if (!released) co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asio::steady_timer turn(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(RelayMemoryBudget, IsReachedAndWaitedForInOrderNeverExceeded) {
    asio::io_context io;
    auto budget = RelayMemoryBudget::create(io.get_executor(), 10);
    asio::steady_timer release(io, asio::steady_timer::time_point::max());
    bool released = false;
    std::vector<std::size_t> order;
    std::size_t peakSeen = 0;
    // 4 + 4 fit; 3 would fit beside them only without the 2 behind it...
    for (std::size_t bytes : {4u, 4u, 3u, 2u, 1u})
        asio::co_spawn(io, holdFor(budget, bytes, release, released, order, peakSeen), asio::detached);
    // poll() runs what is ready and returns without waiting for the timer, so the state can be
    // inspected while the holders are suspended.
    io.poll();
    EXPECT_EQ(order, (std::vector<std::size_t>{4, 4}));
    EXPECT_EQ(budget->inUse(), 8u);
    // ...and the 2 and 1, though they would fit, wait behind the 3.
    EXPECT_EQ(budget->waiting(), 3u);

    released = true;
    release.cancel();  // all holders let go; the waiters come in, in order
    io.run();
    // Once one 4 is back, the other 4 with 3, 2 and 1 comes to exactly 10, so the limit is tested
    // at its edge.
    EXPECT_EQ(order, (std::vector<std::size_t>{4, 4, 3, 2, 1}));
    EXPECT_EQ(budget->inUse(), 0u);
    EXPECT_LE(budget->peak(), budget->total());
    EXPECT_LE(peakSeen, budget->total());
}

Task<void> takeAndDrop(std::shared_ptr<RelayMemoryBudget> budget, std::size_t bytes, bool& got) {
    auto lease = co_await budget->acquire(bytes);
    got = true;
}

TEST(RelayMemoryBudget, ALeaseLargerThanTheTotalIsRefusedAndAnAbandonedWaitGivesItsPlaceBack) {
    {
        asio::io_context io;
        auto shared = RelayMemoryBudget::create(io.get_executor(), 10);
        // A request for 11 of 10 could not be met even with nothing in use, so it throws and does
        // not queue, where it would block those behind it.
        EXPECT_THROW(test::run(io, [&]() -> Task<void> { co_await shared->acquire(11); }()), std::invalid_argument);

        auto held = test::run(io, shared->acquire(8));
        bool got = false;
        // 8 + 5 = 13 exceeds 10, so this one has to wait.
        asio::co_spawn(io, takeAndDrop(shared, 5, got), asio::detached);
        io.restart();
        io.poll();
        EXPECT_EQ(shared->waiting(), 1u);
        held.reset();
        // An io_context that ran out of work counts as stopped, and poll() would return at once
        // without restart().
        io.restart();
        io.poll();
        EXPECT_TRUE(got);
        // Both the 8 and the 5 are back, as takeAndDrop gives up its lease on returning.
        EXPECT_EQ(shared->inUse(), 0u);
    }
    {
        // A waiter whose coroutine is destroyed (its loop goes away) leaves
        // neither its place nor granted bytes behind.
        auto io = std::make_unique<asio::io_context>();
        auto shared = RelayMemoryBudget::create(io->get_executor(), 10);
        auto held = test::run(*io, shared->acquire(10));
        bool got = false;
        asio::co_spawn(*io, takeAndDrop(shared, 3, got), asio::detached);
        io->restart();
        io->poll();
        EXPECT_EQ(shared->waiting(), 1u);
        // Destroying the loop destroys the suspended coroutine without resuming it, so `got` stays
        // false. The loop is held by a unique_ptr to allow this while `shared` and `held` live on.
        io.reset();
        EXPECT_FALSE(got);
        EXPECT_EQ(shared->waiting(), 0u);
        // This lease outlives its loop and must still be returnable. A waiter left in the queue
        // would be granted 3 bytes here, and inUse() would not drop to 0.
        held.reset();
        EXPECT_EQ(shared->inUse(), 0u);
    }
}

}  // namespace
}  // namespace vex
