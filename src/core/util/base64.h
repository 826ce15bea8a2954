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

}  // namespace vex
