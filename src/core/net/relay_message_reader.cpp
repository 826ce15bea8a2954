/*
 * Parses JSON in pieces and decodes one string on the side. Each piece given to feed drives the
 * parser, whose Handler callbacks push values on a stack, while the text of a top-level "body_b64"
 * string goes through RelayBodyDecoder into _body, which the caller may drain between calls.
 * finish closes the parse, checks the shape of the message and hands the object to
 * RelayInvoke::_readInvoke with the verdict on the body.
 */
#include "net/relay_message_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <string>

#include "util/errors.h"

namespace vex {

namespace json = boost::json;

namespace {

constexpr std::uint64_t kMaxBodyChars = 89478489;  // exclusive: 4 * ceil(64 MiB / 3) + 1
constexpr std::string_view kBodyKey = "body_b64";

RelayIncoming badMessage(const std::string& error) {
    RelayIncoming out;
    out.kind = RelayIncoming::Kind::badMessage;
    out.error = error;
    return out;
}

}  // namespace

// Refusal is final. The character count is tested before decoding, so a piece that reaches the
// limit is not decoded at all. On false, out may still hold bytes of earlier pieces; bodyPiece
// clears them.
bool RelayBodyDecoder::feed(std::string_view piece, Bytes& out) {
    if (_refused) return false;
    _chars += piece.size();
    const std::size_t before = out.size();
    if (_chars >= kMaxBodyChars || !_base64.feed(piece, out)) {
        _refused = true;
        return false;
    }
    _bytes += out.size() - before;
    // The character limit alone is not enough: 89478488 characters ending in a single "=" decode
    // to 67108865 bytes, one too many.
    if (_bytes > RelayInvoke::maxBodyBytes) {
        _refused = true;
        return false;
    }
    return true;
}

// Builds the message as boost::json::parse would (the same value_stack
// calls), except for the value of a top-level "body_b64" that is a string:
// its text goes to the body decoder, and the value holds "" for an empty
// string or a one-character stand-in for a non-empty one.
struct RelayMessageReader::Handler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit Handler(RelayMessageReader& reader) : reader(reader) { stack.reset(); }

    RelayMessageReader& reader;
    json::value_stack stack;
    int depth = 0;
    std::string key;           // the start of the current top-level key
    bool keyIsBody = false;    // the value being parsed is that of a top-level "body_b64"
    bool inBody = false;       // inside its string

    // Any value that is not a string ends the body's claim on it.
    void notBody() { keyIsBody = false; }

    // Takes each part of the body's text. The first part starts a fresh decoder and empties _body,
    // so the bytes of a duplicate key never mix with those of the value before it.
    void bodyPiece(std::string_view s) {
        if (!inBody) {
            inBody = true;
            ++reader._bodyStarts;
            reader._decoder = RelayBodyDecoder{};
            reader._body.clear();
        }
        if (!reader._decoder.feed(s, reader._body)) reader._body.clear();
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        notBody();
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        --depth;
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        notBody();
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        --depth;
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // Depth 1 means a key of the top-level object, as objects inside a top-level array are at
        // depth 2. Nine characters are enough to tell a longer key from the 8 of "body_b64", so
        // the rest of a long key is not copied into this buffer.
        if (depth == 1 && key.size() <= kBodyKey.size()) key.append(s.data(), std::min(s.size(), kBodyKey.size() + 1));
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) {
            if (key.size() <= kBodyKey.size()) key.append(s.data(), std::min(s.size(), kBodyKey.size() + 1));
            keyIsBody = key == kBodyKey;
            key.clear();
        }
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (keyIsBody)
            bodyPiece(s);
        else
            stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code&) {
        if (!keyIsBody) {
            stack.push_string(s);
            return true;
        }
        // The last part may be empty, yet it still goes through bodyPiece, so that "" also counts
        // as a body begun and resets the decoder left by an earlier duplicate.
        bodyPiece(s);
        inBody = false;
        keyIsBody = false;
        reader._bodyAccepted = reader._decoder.finish();
        if (!reader._bodyAccepted) reader._body.clear();
        // The stack needs one value for each key when push_object pairs them up; finish tells the
        // two cases apart by whether this string is empty.
        stack.push_string(n == 0 ? "" : "-");
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) {
        notBody();
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        notBody();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        notBody();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        notBody();
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        notBody();
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        notBody();
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

struct RelayMessageReader::Parser {
    explicit Parser(RelayMessageReader& reader) : parser(json::parse_options{}, reader) {}
    json::basic_parser<Handler> parser;
    json::error_code ec;
};

RelayMessageReader::RelayMessageReader() : _parser(std::make_unique<Parser>(*this)) {}
RelayMessageReader::~RelayMessageReader() = default;

void RelayMessageReader::feed(std::string_view piece) {
    _size += piece.size();
    if (_failed || _size > RelayInvoke::maxMessageBytes) return;
    auto& p = *_parser;
    // The true says that more text may follow, so a value cut off at the end of the piece is kept
    // as parser state and not reported as an error.
    const std::size_t used = p.parser.write_some(true, piece.data(), piece.size(), p.ec);
    // Something after the document (other than white space), as a parse of
    // the whole text would find it.
    if (!p.ec && used < piece.size()) p.ec = json::error::extra_data;
    if (p.ec) {
        _failed = true;
        _body.clear();
    }
}

RelayIncoming RelayMessageReader::finish(bool isText) {
    if (!isText || _size > RelayInvoke::maxMessageBytes) return badMessage(errorText(FormatError("invalid relay message")));
    auto& p = *_parser;
    if (!_failed) {
        // Telling the parser that the text has ended turns a document cut short, or an empty
        // message, into an error. After an earlier failure p.ec already holds the error to report.
        static const char none = 0;
        p.parser.write_some(false, &none, 0, p.ec);
    }
    if (p.ec) return badMessage(errorText(FormatError(p.ec.message())));
    json::value value = p.parser.handler().stack.release();
    if (!value.is_object()) return badMessage(errorText(FormatError("invalid relay message")));
    const json::object& object = value.get_object();
    // A missing or null type passes as an invoke; any other type makes the message ignored, not
    // bad.
    if (const json::value* type = object.if_contains("type"); type && !type->is_null()) {
        if (!type->is_string() || type->get_string() != "invoke") return {};
    }
    if (!object.contains("method") || !object.contains("path")) return {};

    // A string body was decoded on the way; any other value is judged here.
    const json::value* bodyValue = object.if_contains(kBodyKey);
    const bool streamed = bodyValue && bodyValue->is_string() && !bodyValue->get_string().empty();
    bool bodyAccepted = true;
    if (streamed) {
        bodyAccepted = _bodyAccepted;
    } else {
        // With "body_b64":"QUJD" followed by "body_b64":null, the null is judged here and gives no
        // body; bodyStarts then goes from 1 to 2, and the ABC decoded earlier is void.
        bodyAccepted = RelayInvoke::_decodeBody(bodyValue).has_value();
        // A string taken earlier was replaced by a later "body_b64".
        if (_bodyStarts > 0) ++_bodyStarts;
        _body.clear();
    }
    RelayIncoming out = RelayInvoke::_readInvoke(object, bodyAccepted);
    if (out.kind == RelayIncoming::Kind::invoke && streamed) out.body = std::move(_body);
    return out;
}

}  // namespace vex
