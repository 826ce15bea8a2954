#pragma once
// One incoming relay message read as its pieces arrive, so that a body of
// tens of megabytes is never held whole: the top-level "body_b64" string is
// decoded from base64 as it is parsed and its bytes are handed to the caller
// piece by piece; everything else is kept as JSON. The outcome (finish) is
// exactly what RelayInvoke::_onMessage decides for the whole text, however
// the message is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/relay_invoke.h"
#include "util/base64.h"
#include "util/bytes.h"

namespace vex {

// The rule of an invoke's body ("body_b64" as a string): canonical standard
// base64 of fewer than 89478489 characters that decodes to at most 64 MiB.
// The text may arrive in pieces.
class RelayBodyDecoder {
public:
    // Appends the bytes of the next piece to out; false once the body is
    // refused (from then on nothing more is appended).
    bool feed(std::string_view piece, Bytes& out);
    // The text has ended: whether the body is accepted.
    bool finish() const { return !_refused && _base64.finish(); }
    bool refused() const { return _refused; }

private:
    Base64StreamDecoder _base64;
    std::uint64_t _chars = 0;
    std::uint64_t _bytes = 0;
    bool _refused = false;
};

class RelayMessageReader {
public:
    RelayMessageReader();
    ~RelayMessageReader();
    RelayMessageReader(const RelayMessageReader&) = delete;
    RelayMessageReader& operator=(const RelayMessageReader&) = delete;

    // The next piece of a text message. Past the message limit or after a
    // JSON error the rest is only counted.
    void feed(std::string_view piece);

    // The body's bytes decoded since the caller last cleared them. The
    // caller takes them (moves them elsewhere and clears this) as it likes;
    // whatever is left here at finish becomes RelayIncoming::body.
    Bytes& body() { return _body; }
    // Counts the top-level "body_b64" strings begun so far. When it moves on
    // (also at finish, when the value that counts is not one of them), bytes
    // taken earlier belonged to a value that a later key replaced (the last
    // of duplicate keys counts) and are void.
    std::uint64_t bodyStarts() const { return _bodyStarts; }
    // The current body can no longer be accepted: the caller may drop what it
    // took of it.
    bool bodyRefused() const { return _decoder.refused(); }
    std::size_t size() const { return _size; }

    // The message has ended; isText false for a binary one. Call once.
    RelayIncoming finish(bool isText);

private:
    struct Handler;
    struct Parser;
    friend struct Handler;

    std::unique_ptr<Parser> _parser;
    Bytes _body;
    RelayBodyDecoder _decoder;
    std::uint64_t _bodyStarts = 0;
    bool _bodyAccepted = false;  // the last body_b64 string (when it was one) is accepted
    std::size_t _size = 0;
    bool _failed = false;        // a JSON error: the message is bad whatever follows
};

}  // namespace vex
