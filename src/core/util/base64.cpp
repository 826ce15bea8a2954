/*
 * Turns bytes into base64 or hex text and back. Encoding goes through one routine that takes the
 * alphabet and the padding choice; whole texts are decoded by another, driven by a lookup table
 * per alphabet. The stream decoder keeps its own state between pieces: complete groups of four
 * characters take a fast path, while a group cut by a piece boundary or closed by padding is taken
 * one character at a time. The caller must ask finish() after the last piece, since feed() cannot
 * know that a text stopped inside a group.
 */
#include "util/base64.h"

#include <array>

namespace vex {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends in place: relay messages carry tens of megabytes of base64.
void encodeTo(std::string& out, ByteView in, const char* alphabet, bool pad) {
    const std::size_t full = in.size() / 3, rest = in.size() % 3;
    const std::size_t start = out.size();
    // Sized exactly, because the code below writes through a raw pointer. Five bytes give one full
    // group and a rest of 2: 8 characters with padding, 4 + 3 = 7 without.
    out.resize(start + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
    char* p = out.data() + start;
    const std::uint8_t* b = in.data();
    for (std::size_t i = 0; i < full; ++i, b += 3) {
        const std::uint32_t v = (b[0] << 16) | (b[1] << 8) | b[2];
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (rest == 0) return;
    // The missing bytes count as zero bits, which is what the canonical decoders demand. The
    // single byte 0x4D becomes TQ, then == if padded.
    const std::uint32_t v = (b[0] << 16) | (rest == 2 ? b[1] << 8 : 0);
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *p++ = alphabet[(v >> 6) & 63];
    if (pad) *p++ = '=';
    if (pad && rest == 1) *p++ = '=';
}

std::string encode(ByteView in, const char* alphabet, bool pad) {
    std::string out;
    encodeTo(out, in, alphabet, pad);
    return out;
}

std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    // -1 marks a character outside the alphabet; being negative, it stays visible when several
    // lookups are ORed together.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

// zeroTail: the bits below the last whole byte must be zero (the one
// spelling an encoder produces).
std::optional<Bytes> decode(std::string_view text, const std::array<int, 256>& t, bool zeroTail = false) {
    // Padding may only close the text, at most two characters, making a multiple of four.
    size_t end = text.size();
    size_t pads = 0;
    while (end > 0 && text[end - 1] == '=') { --end; ++pads; }
    if (pads > 2) return std::nullopt;
    if (pads > 0 && text.size() % 4 != 0) return std::nullopt;
    // One character left over carries six bits, too few for a byte, so no encoder ends that way.
    if (end % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        int v = t[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of acc unharmed: at most seven are still waiting before a
        // character is added, and only the low ones counted by bits are read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if (pads > 0 && (end % 4) + pads != 4) return std::nullopt;
    // Two trailing characters leave 4 unused bits and three leave 2. TQ== passes, but TR== also
    // decodes to 0x4D with a stray low bit and is refused here.
    if (zeroTail && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

const std::array<int, 256> kStdTable = table(kStd);
const std::array<int, 256> kUrlTable = table(kUrl);

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStd, true); }
std::string base64UrlEncode(ByteView bytes, bool withPadding) { return encode(bytes, kUrl, withPadding); }

std::optional<Bytes> base64Decode(std::string_view text) { return decode(text, kStdTable); }

void base64EncodeAppend(std::string& out, ByteView bytes) { encodeTo(out, bytes, kStd, true); }

// Canonical without encoding again: padded to a multiple of four, no stray low bits.
std::optional<Bytes> base64DecodeCanonical(std::string_view text) {
    // With the length fixed to a multiple of four, the unpadded TQ, which base64Decode takes, is
    // refused. Empty text passes and gives empty bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    return decode(text, kStdTable, true);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decode(text, kUrlTable); }

// On failure, bytes appended by earlier groups stay in out, so the caller has to discard them
// itself. The failed state is permanent.
bool Base64StreamDecoder::feed(std::string_view piece, Bytes& out) {
    if (_failed) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const auto* end = p + piece.size();
    out.reserve(out.size() + piece.size() / 4 * 3 + 3);
    while (p != end) {
        // Whole quanta without padding: the bulk of a long text.
        if (_pending == 0 && _pads == 0) {
            while (end - p >= 4) {
                const int a = kStdTable[p[0]], b = kStdTable[p[1]], c = kStdTable[p[2]], d = kStdTable[p[3]];
                // A negative result means padding or a foreign character among the four. Nothing
                // has been consumed yet, so the slow path below looks at them again and decides
                // which it is.
                if ((a | b | c | d) < 0) break;
                const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                        (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                out.push_back(static_cast<std::uint8_t>(v >> 16));
                out.push_back(static_cast<std::uint8_t>(v >> 8));
                out.push_back(static_cast<std::uint8_t>(v));
                p += 4;
            }
            if (p == end) break;
        }
        const unsigned char ch = *p++;
        if (_closed) return _fail();
        if (ch == '=') {
            // "xx==" and "xxx=" close the text; the bits below the last whole
            // byte must be zero.
            if (_pads == 0) {
                // _acc holds only the open group, as it is reset after each full one. For TQ== it
                // is 19 * 64 + 16 = 0x4D0: the low four bits are zero and the shift by 4 gives
                // 0x4D.
                if (_pending == 2) {
                    if ((_acc & 0xF) != 0) return _fail();
                    out.push_back(static_cast<std::uint8_t>(_acc >> 4));
                } else if (_pending == 3) {
                    if ((_acc & 0x3) != 0) return _fail();
                    out.push_back(static_cast<std::uint8_t>(_acc >> 10));
                    out.push_back(static_cast<std::uint8_t>(_acc >> 2));
                } else {
                    return _fail();
                }
            }
            ++_pads;
            // Padding counts as characters of the group, so two characters need two signs and
            // three need one. Any further sign then meets _closed and fails.
            if (++_pending == 4) {
                _pending = 0;
                _closed = true;
            }
            continue;
        }
        const int v = kStdTable[ch];
        // Once a padding sign was seen, even a valid character is refused: TQ=A fails here.
        if (v < 0 || _pads > 0) return _fail();
        _acc = (_acc << 6) | static_cast<std::uint32_t>(v);
        if (++_pending == 4) {
            out.push_back(static_cast<std::uint8_t>(_acc >> 16));
            out.push_back(static_cast<std::uint8_t>(_acc >> 8));
            out.push_back(static_cast<std::uint8_t>(_acc));
            _acc = 0;
            _pending = 0;
        }
    }
    return true;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace vex
