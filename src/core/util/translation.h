#pragma once
// Texts a person reads in Russian or English, from one gettext catalog per
// language (po/ru.po, po/en.po, compiled by the build and embedded). The
// Russian text is the key: code reads as the Russian it shows, and a text
// the catalog lacks comes out as that Russian. Placeholders are %1..%9,
// filled by fillIn; translated fragments are never glued together.
//
// The functions here are the ones the catalog check (tests/i18n) extracts:
// translate, translatePlural, translatable, translatablePlural. Their first
// argument (and the plural form after it) must be a string literal.
//
// Threading: pure lookups in catalogs built once on first use; any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/language.h"

namespace vex {

// The catalog's text for msgid in that language; msgid itself when missing.
std::string translate(const char* msgid, Language language = currentLanguage());

// The form for n: singular names the entry (Russian "1 устройство"), plural
// is a Russian plural form for the catalog's tools. Russian has three forms
// (1, 2–4, 5–20 and their tens), English two.
std::string translatePlural(const char* singular, const char* plural, std::int64_t n,
                            Language language = currentLanguage());

// Which plural form n takes in that language (0, 1 or, in Russian, 2): the
// rule the catalogs' Plural-Forms headers spell out (pluralFormsHeader; a
// unit test holds the embedded catalogs to it).
int pluralIndex(std::int64_t n, Language language);

// The Plural-Forms header each catalog must carry for pluralIndex to be right,
// and the one the embedded catalog of that language carries.
std::string_view pluralFormsHeader(Language language);
std::string catalogPluralForms(Language language);

// Every entry of that language's catalog, the header excepted: its msgid
// and its translation, or its plural forms in order.
std::vector<std::pair<std::string, std::vector<std::string>>> catalogEntries(Language language);

// pattern with %1..%9 replaced by args (in order); "%%" is one "%". A
// placeholder without an argument stays as written.
std::string fillIn(std::string_view pattern, const std::vector<std::string>& args);

// A text kept as its Russian original and arguments until someone reads it,
// so that the node can answer each asker in the asker's language: errors
// raised deep in the core carry one, and front ends render it with the
// language of whoever reads. A Text made from a plain string is the same in
// every language (a path, a system's message, an English internal message).
class Text {
public:
    Text() = default;
    Text(std::string plain);
    Text(const char* plain);
    // A text that render makes for each language (a failure's words, say).
    static Text rendered(std::function<std::string(Language)> render);

    // The text in that language.
    std::string in(Language language) const;
    // The Russian text, as logs and the wire show it.
    std::string russian() const { return in(Language::Russian); }
    bool empty() const;

    struct Node;

private:
    friend Text translatable(const char* msgid, std::vector<Text> args);
    friend Text translatablePlural(const char* singular, const char* plural, std::int64_t n, std::vector<Text> args);
    explicit Text(std::shared_ptr<const Node> node) : _node(std::move(node)) {}
    std::shared_ptr<const Node> _node;
};

// Mixed into an error whose message is a Text (beside VexError, whose
// message is one too), so that failureText and errorText show it in their
// reader's language.
class WordedError {
public:
    virtual ~WordedError() = default;
    virtual const Text& words() const = 0;
};

// A Text that translate(msgid) renders, with %1..%9 filled by args rendered
// in the same language.
Text translatable(const char* msgid, std::vector<Text> args = {});
// The same for a plural entry chosen by n.
Text translatablePlural(const char* singular, const char* plural, std::int64_t n, std::vector<Text> args = {});

}  // namespace vex
