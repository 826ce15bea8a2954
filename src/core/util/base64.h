#pragma once
// Strict base64 (RFC 4648): the standard alphabet with padding, and base64url.
// Decoders refuse characters outside their alphabet and misplaced padding;
// the canonical variants also demand that re-encoding gives back the input,
// which rules out missing padding and stray low bits.
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace vex {

std::string base64Encode(ByteView bytes);                              // standard, padded
void base64EncodeAppend(std::string& out, ByteView bytes);             // the same, added to out
std::string base64UrlEncode(ByteView bytes, bool withPadding);         // URL-safe

// Standard alphabet. Accepts unpadded input (length % 4 != 1); a caller that
// needs the one canonical spelling uses base64DecodeCanonical.
std::optional<Bytes> base64Decode(std::string_view text);
std::optional<Bytes> base64DecodeCanonical(std::string_view text);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// base64DecodeCanonical for a text that arrives in pieces: what it accepts
// and refuses is the same, whatever the cut between pieces. Holds at most
// three characters between calls.
class Base64StreamDecoder {
public:
    // Appends the bytes of the next piece to out; false once the text so far
    // cannot be the start of a canonical one (then and after, nothing more is
    // appended).
    bool feed(std::string_view piece, Bytes& out);
    // The text has ended: whether all of it was canonical.
    bool finish() const { return !_failed && _pending == 0 && (_pads == 0 || _closed); }
    bool failed() const { return _failed; }

private:
    bool _fail() {
        _failed = true;
        return false;
    }
    std::uint32_t _acc = 0;  // the characters of the open quantum, six bits each
    int _pending = 0;        // how many (0-3)
    int _pads = 0;           // "=" seen
    bool _closed = false;    // the padded last quantum is complete: nothing may follow
    bool _failed = false;
};

}  // namespace vex
