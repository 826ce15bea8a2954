#include "util/base64.h"

#include <array>

namespace vex {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

std::optional<Bytes> decode(std::string_view text, const std::array<int, 256>& t) {
    // Padding may only close the text, at most two characters, making a multiple of four.
    size_t end = text.size();
    size_t pads = 0;
    while (end > 0 && text[end - 1] == '=') { --end; ++pads; }
    if (pads > 2) return std::nullopt;
    if (pads > 0 && text.size() % 4 != 0) return std::nullopt;
    if (end % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        int v = t[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if (pads > 0 && (end % 4) + pads != 4) return std::nullopt;
    return out;
}

const std::array<int, 256> kStdTable = table(kStd);
const std::array<int, 256> kUrlTable = table(kUrl);

}  // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStd, true); }
std::string base64UrlEncode(ByteView bytes, bool withPadding) { return encode(bytes, kUrl, withPadding); }

std::optional<Bytes> base64Decode(std::string_view text) { return decode(text, kStdTable); }

std::optional<Bytes> base64DecodeCanonical(std::string_view text) {
    auto bytes = decode(text, kStdTable);
    if (!bytes || base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decode(text, kUrlTable); }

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
