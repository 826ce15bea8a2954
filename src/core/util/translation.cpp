/*
 * Parses the embedded catalogs into hash maps and renders texts from them. A lookup yields a view
 * of the raw translation, from which translate takes the first form and translatePlural the form
 * that pluralIndex picks. A Text postpones this: it keeps a shared node, and Text::in renders the
 * arguments, finds the pattern and joins them with fillIn. Catalog keys and values are views into
 * the embedded bytes, so those bytes must stay in place.
 */
#include "util/translation.h"

#include <cstring>
#include <unordered_map>

namespace vex {

// The compiled catalogs (.mo), embedded by the build (embed_catalogs.cmake).
extern const std::string_view kRussianCatalog;
extern const std::string_view kEnglishCatalog;

namespace {

// One compiled catalog: msgid (for a plural entry, its singular) to its
// translation (for a plural entry, the forms separated by NUL).
using Catalog = std::unordered_map<std::string_view, std::string_view>;

// Reads past the end give 0 instead of failing, so a truncated catalog cannot lead outside the
// buffer. The copy by memcpy allows any alignment.
std::uint32_t word(std::string_view mo, std::size_t at, bool swapped) {
    if (at + 4 > mo.size()) return 0;
    std::uint32_t value;
    std::memcpy(&value, mo.data() + at, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

// The .mo layout: magic, revision, count, offset of the originals' table and
// of the translations' table; each table row is a length and an offset. A
// catalog that does not parse is empty: every text then shows its Russian.
Catalog parse(std::string_view mo) {
    Catalog catalog;
    if (mo.size() < 28) return catalog;
    // The magic number shows the byte order: if it matches only when its bytes are swapped, every
    // later word is swapped too; if it matches neither way, this is no catalog.
    const bool swapped = word(mo, 0, false) != 0x950412de;
    if (swapped && word(mo, 0, true) != 0x950412de) return catalog;
    const std::uint32_t count = word(mo, 8, swapped);
    const std::uint32_t originals = word(mo, 12, swapped);
    const std::uint32_t translations = word(mo, 16, swapped);
    auto entry = [&](std::uint32_t table, std::uint32_t i) -> std::string_view {
        // Rows are 8 bytes, so row 2 of a table at offset 28 starts at 28 + 2 * 8 = 44. The sum is
        // made in size_t so that large 32-bit values do not wrap on a 64-bit build.
        const std::size_t row = std::size_t(table) + std::size_t(i) * 8;
        const std::uint32_t length = word(mo, row, swapped), offset = word(mo, row + 4, swapped);
        if (std::size_t(offset) + length > mo.size()) return {};
        return mo.substr(offset, length);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view original = entry(originals, i);
        const std::string_view translation = entry(translations, i);
        // Skipping the row makes the text count as missing, so translate falls back to its msgid.
        if (translation.empty()) continue;  // a damaged row
        // A plural entry's original is the singular, a NUL and the plural; cutting at the NUL lets
        // lookUp find it by the singular alone.
        original = original.substr(0, original.find('\0'));  // "" names the header
        catalog.emplace(original, translation);
    }
    return catalog;
}

const Catalog& catalogOf(Language language) {
    // Both catalogs are parsed on the first call, whichever language it asks for; the language
    // initialises each static once even when threads race here.
    static const Catalog russian = parse(kRussianCatalog);
    static const Catalog english = parse(kEnglishCatalog);
    return language == Language::English ? english : russian;
}

std::string_view lookUp(const char* msgid, Language language) {
    const Catalog& catalog = catalogOf(language);
    const auto found = catalog.find(msgid);
    return found == catalog.end() ? std::string_view() : found->second;
}

}  // namespace

std::string catalogPluralForms(Language language) {
    const std::string_view header = lookUp("", language);
    constexpr std::string_view field = "Plural-Forms: ";
    const auto start = header.find(field);
    if (start == std::string_view::npos) return {};
    const auto value = header.substr(start + field.size());
    return std::string(value.substr(0, value.find('\n')));
}

std::vector<std::pair<std::string, std::vector<std::string>>> catalogEntries(Language language) {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    for (const auto& [msgid, translation] : catalogOf(language)) {
        if (msgid.empty()) continue;
        std::vector<std::string> forms;
        std::string_view rest = translation;
        // Forms "a", "b" and "c" are stored as a NUL b NUL c: the loop takes a and b, and the line
        // after it takes c. An entry without a NUL skips the loop and gives one form.
        for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
            forms.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        forms.emplace_back(rest);
        entries.emplace_back(std::string(msgid), std::move(forms));
    }
    return entries;
}

std::string translate(const char* msgid, Language language) {
    const std::string_view found = lookUp(msgid, language);
    // For a plural entry this is its first form.
    return std::string(found.empty() ? std::string_view(msgid) : found.substr(0, found.find('\0')));
}

int pluralIndex(std::int64_t n, Language language) {
    if (n < 0) n = -n;
    if (language == Language::English) return n == 1 ? 0 : 1;
    // In Russian 1, 21 and 101 take form 0, but 11 and 111 do not: they fall through to form 2.
    if (n % 10 == 1 && n % 100 != 11) return 0;
    // 2, 24 and 102 take form 1, while 12 to 14 are kept out by the test on n % 100 and take form
    // 2, as do 0, 5 and 20.
    if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20)) return 1;
    return 2;
}

std::string_view pluralFormsHeader(Language language) {
    if (language == Language::English) return "nplurals=2; plural=(n != 1);";
    return "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);";
}

std::string translatePlural(const char* singular, const char* plural, std::int64_t n, Language language) {
    std::string_view forms = lookUp(singular, language);
    // Without an entry only the two forms in the code are at hand, so the choice is by n == 1 and
    // not by pluralIndex: 21 gets the plural here.
    if (forms.empty()) return n == 1 ? singular : plural;
    // Each round drops one leading form: for 5 in Russian the index is 2, so two forms go and the
    // third is returned.
    for (int index = pluralIndex(n, language); index > 0; --index) {
        const auto end = forms.find('\0');
        if (end == std::string_view::npos) break;  // fewer forms than the rule expects: the last one
        forms.remove_prefix(end + 1);
    }
    return std::string(forms.substr(0, forms.find('\0')));
}

std::string fillIn(std::string_view pattern, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(pattern.size());
    // One pass over the pattern: inserted arguments are not scanned again, so an argument that
    // contains "%2" stays as it is. Placeholders have one digit: "%12" is the first argument
    // followed by "2".
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (next >= '1' && next <= '9' && std::size_t(next - '1') < args.size()) {
                out += args[std::size_t(next - '1')];
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// What a Text holds, immutable once wrapped and shared by its copies. Text::in tests render first,
// then a null msgid, then plural, so a node should fill the fields of one kind only. The msgid and
// plural pointers are not copied and must outlive the node, as string literals do.
struct Text::Node {
    std::string plain;           // a plain text, when msgid is null
    const char* msgid = nullptr;
    const char* plural = nullptr;  // set for a plural entry
    std::int64_t n = 0;
    std::vector<Text> args;
    std::function<std::string(Language)> render;  // set for a rendered text
};

Text::Text(std::string plain) {
    auto node = std::make_shared<Node>();
    node->plain = std::move(plain);
    _node = std::move(node);
}

Text::Text(const char* plain) : Text(std::string(plain)) {}

Text Text::rendered(std::function<std::string(Language)> render) {
    auto node = std::make_shared<Node>();
    node->render = std::move(render);
    return Text(std::shared_ptr<const Node>(std::move(node)));
}

// A translatable or rendered text counts as not empty without being rendered, even if its words
// turn out to be "".
bool Text::empty() const { return !_node || (!_node->msgid && !_node->render && _node->plain.empty()); }

std::string Text::in(Language language) const {
    if (!_node) return {};
    if (_node->render) return _node->render(language);
    if (!_node->msgid) return _node->plain;
    std::vector<std::string> args;
    args.reserve(_node->args.size());
    // Arguments are Texts themselves, so nested ones are rendered in the same language before the
    // pattern takes them in.
    for (const Text& arg : _node->args) args.push_back(arg.in(language));
    const std::string pattern = _node->plural ? translatePlural(_node->msgid, _node->plural, _node->n, language)
                                              : translate(_node->msgid, language);
    return fillIn(pattern, args);
}

Text translatable(const char* msgid, std::vector<Text> args) {
    auto node = std::make_shared<Text::Node>();
    node->msgid = msgid;
    node->args = std::move(args);
    return Text(std::shared_ptr<const Text::Node>(std::move(node)));
}

// n only chooses the form; to appear in the text, the number must also be among args.
Text translatablePlural(const char* singular, const char* plural, std::int64_t n, std::vector<Text> args) {
    auto node = std::make_shared<Text::Node>();
    node->msgid = singular;
    node->plural = plural;
    node->n = n;
    node->args = std::move(args);
    return Text(std::shared_ptr<const Text::Node>(std::move(node)));
}

}  // namespace vex
