/*
 * Builds the Authorization header for Signature Version 4 in a fixed chain: canonicalRequest
 * flattens the request, stringToSign hashes that text together with time and scope, signature
 * derives a key from the secret and signs, and authorization assembles the parts. The functions
 * keep no state between calls. Header names and values pass through canonicalHeaders wherever they
 * are used, so the signed block and the SignedHeaders list agree. The store recomputes the same
 * text from what it receives, so a single differing byte makes it reject the request.
 */
#include "storage/s3/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "util/ascii.h"
#include "util/crypto.h"
#include "util/errors.h"

namespace vex::sigv4 {

namespace {

using Mac = std::array<unsigned char, 32>;

Mac hmac(const void* key, std::size_t keyLen, std::string_view data) {
    Mac out{};
    unsigned int len = 0;
    // HMAC returns null on failure; the length check also guarantees that the whole 32-byte array
    // was filled.
    if (!HMAC(EVP_sha256(), key, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out.data(), &len) ||
        len != out.size())
        throw StateError("HMAC-SHA256 failed");
    return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    // High nibble first, so byte 0x0f gives "0f" and the output is twice as long as the input.
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Leading and trailing blanks go; inner runs of blanks become one space.
std::string trimValue(std::string_view v) {
    std::string out;
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish: "  a \t b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Lowercased names, sorted; values of a repeated name joined by commas in order.
Pairs canonicalHeaders(const Pairs& headers) {
    Pairs h;
    for (const auto& [name, value] : headers) h.emplace_back(asciiLower(name), trimValue(value));
    // The sort must be stable: values of a repeated name have to be joined in their original
    // order, so "X-A: 1" and "x-a: 2" give "x-a:1,2".
    std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Pairs merged;
    for (auto& [name, value] : h) {
        if (!merged.empty() && merged.back().first == name)
            merged.back().second += "," + value;
        else
            merged.emplace_back(name, std::move(value));
    }
    return merged;
}

// For example "20130524/us-east-1/s3/aws4_request". The same text goes into the string to sign and
// the Credential field, and the two must match.
std::string credentialScope(const Scope& scope) {
    return scope.amzDate.substr(0, 8) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

}  // namespace

std::string uriEncode(std::string_view text, bool encodeSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give digit indexes 0 to 15: the UTF-8 bytes C3 A9
    // become "%C3%A9".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (c == '/' && !encodeSlash)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string canonicalQuery(const Pairs& query) {
    Pairs encoded;
    for (const auto& [name, value] : query) encoded.emplace_back(uriEncode(name, true), uriEncode(value, true));
    // Sorting comes after encoding because the order is defined over the encoded bytes.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out.push_back('&');
        // The "=" stays even when the value is empty, so a bare parameter "uploads" becomes
        // "uploads=".
        out += name + "=" + value;
    }
    return out;
}

std::string amzDate(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Sixteen characters plus the terminating null.
    char buf[17];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string signedHeaders(const Request& request) {
    std::string out;
    for (const auto& [name, value] : canonicalHeaders(request.headers)) {
        if (!out.empty()) out.push_back(';');
        out += name;
    }
    return out;
}

std::string canonicalRequest(const Request& request) {
    // canonicalUri goes in untouched; encoding it again would turn "%20" into "%2520".
    std::string out = request.method + "\n" + request.canonicalUri + "\n" + canonicalQuery(request.query) + "\n";
    for (const auto& [name, value] : canonicalHeaders(request.headers)) out += name + ":" + value + "\n";
    // Each header line already ends in a newline, so this one produces the blank line that closes
    // the header block.
    out += "\n" + signedHeaders(request) + "\n" + request.payloadHash;
    return out;
}

std::string stringToSign(const std::string& canonical, const Scope& scope) {
    const std::string digest = crypto::sha256Hex(
        ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
    return "AWS4-HMAC-SHA256\n" + scope.amzDate + "\n" + credentialScope(scope) + "\n" + digest;
}

std::string signature(const std::string& secretKey, const Scope& scope, const std::string& toSign) {
    std::string seed = "AWS4" + secretKey;
    Mac key = hmac(seed.data(), seed.size(), scope.amzDate.substr(0, 8));
    OPENSSL_cleanse(seed.data(), seed.size());
    // Each MAC becomes the key of the next: date, region, service, then the fixed terminator. The
    // order is part of the algorithm, and the resulting key is valid only for that day, region and
    // service.
    for (const std::string& part : {scope.region, scope.service, std::string("aws4_request")}) {
        const Mac next = hmac(key.data(), key.size(), part);
        key = next;
    }
    const Mac sig = hmac(key.data(), key.size(), toSign);
    OPENSSL_cleanse(key.data(), key.size());
    return hex(sig.data(), sig.size());
}

std::string authorization(const Request& request, const Credentials& credentials, const Scope& scope) {
    const std::string sig = signature(credentials.secretKey, scope, stringToSign(canonicalRequest(request), scope));
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + credentialScope(scope) +
           ", SignedHeaders=" + signedHeaders(request) + ", Signature=" + sig;
}

}  // namespace vex::sigv4
