/*
 * Checks how user-facing text is looked up, pluralised and filled in, with Russian as both the
 * source language and the catalog key. A lookup returns a pattern for the requested language, and
 * numbered placeholders are filled in afterwards. Text objects put both steps off until a reader's
 * language is known, and errors built from them can be rendered in either language. The expected
 * strings are real catalog entries, so rewording a Russian key or its English entry means changing
 * it here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "control/node_commands.h"
#include "storage/blob_backend.h"
#include "util/display_text.h"
#include "util/errors.h"
#include "util/translation.h"

using namespace vex;

namespace {
constexpr Language kBoth[] = {Language::Russian, Language::English};
}

// The index computed in code selects a form by its position in the catalog. If the two rules
// differed, lookups would pick a wrong word without any error.
TEST(Translation, CatalogsDeclareThePluralRulesTheCodeApplies) {
    for (Language language : kBoth) EXPECT_EQ(catalogPluralForms(language), pluralFormsHeader(language));
}

TEST(Translation, PluralFormsInBothLanguages) {
    // The sign-in link's entry has all three Russian forms.
    const char* singular =
        "Ссылка для входа (одноразовая, действует %1 минуту, не отправляйте её другим людям):";
    // The two key strings hold only "минуту" and "минут". The form "минуты", expected for 2 and
    // 22, can therefore come only from the Russian catalog.
    const char* plural = "Ссылка для входа (одноразовая, действует %1 минут, не отправляйте её другим людям):";
    struct Case {
        std::int64_t n;
        int russianIndex;
        const char* russianWord;
        const char* englishWord;
    };
    // The last digit alone does not decide the Russian form: 1, 21 and 101 take index 0, but 11
    // takes 2. In English only 1 is singular, so 0 and 21 get "minutes".
    const Case cases[] = {
        {0, 2, "минут", "minutes"},   {1, 0, "минуту", "minute"},   {2, 1, "минуты", "minutes"},
        {5, 2, "минут", "minutes"},   {11, 2, "минут", "minutes"},  {21, 0, "минуту", "minutes"},
        {22, 1, "минуты", "minutes"}, {25, 2, "минут", "minutes"},  {101, 0, "минуту", "minutes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pluralIndex(c.n, Language::Russian), c.russianIndex) << c.n;
        EXPECT_EQ(pluralIndex(c.n, Language::English), c.n == 1 ? 0 : 1) << c.n;
        const std::string number = std::to_string(c.n);
        // translatePlural uses the count only to choose the form and leaves %1 in place; fillIn
        // then inserts the number.
        EXPECT_EQ(fillIn(translatePlural(singular, plural, c.n, Language::Russian), {number}),
                  "Ссылка для входа (одноразовая, действует " + number + " " + c.russianWord +
                      ", не отправляйте её другим людям):");
        EXPECT_EQ(fillIn(translatePlural(singular, plural, c.n, Language::English), {number}),
                  "Sign-in link (single use, valid for " + number + " " + c.englishWord +
                      ", do not send it to other people):");
    }
    // Russian keeps one word for every count of files; English does not.
    EXPECT_EQ(translatePlural("%1 файлов", "%1 файлов", 1, Language::Russian), "%1 файлов");
    // Both keys are the same string here, so the count alone has to select the English form.
    EXPECT_EQ(translatePlural("%1 файлов", "%1 файлов", 1, Language::English), "%1 file");
    EXPECT_EQ(translatePlural("%1 файлов", "%1 файлов", 21, Language::English), "%1 files");
}

TEST(Translation, LooksUpTheRussianKeyAndFallsBackToIt) {
    EXPECT_EQ(translate("Сервер остановлен", Language::Russian), "Сервер остановлен");
    EXPECT_EQ(translate("Сервер остановлен", Language::English), "Server stopped");
    EXPECT_EQ(translate("нет такого текста в каталоге", Language::English), "нет такого текста в каталоге");
    // With no catalog entry, the count still chooses between the two keys passed in: 1 gives the
    // first, 3 the second.
    EXPECT_EQ(translatePlural("%1 нет", "%1 нетов", 1, Language::English), "%1 нет");
    EXPECT_EQ(translatePlural("%1 нет", "%1 нетов", 3, Language::English), "%1 нетов");
}

TEST(Translation, FillsNumberedPlaceholders) {
    struct Case {
        const char* pattern;
        std::vector<std::string> args;
        const char* expected;
    };
    // Placeholders go by number, not position, so they may be reordered or repeated. One without a
    // matching argument stays as written, as does a lone trailing percent sign.
    const Case cases[] = {
        {"%1 и %2", {"a", "b"}, "a и b"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1, %1", {"x"}, "x, x"},
        {"100%% of %1", {"it"}, "100% of it"},
        {"%3 stays", {"a"}, "%3 stays"},
        {"trailing %", {}, "trailing %"},
        {"%1", {"%2"}, "%2"},  // an argument is never read as a pattern
    };
    for (const Case& c : cases) EXPECT_EQ(fillIn(c.pattern, c.args), c.expected) << c.pattern;
}

TEST(Translation, TextRendersLateInTheReadersLanguage) {
    const Text port = translatable("порт %1 занят другой программой", {"7345"});
    // The argument is itself a Text, so the language asked of the outer sentence must reach the
    // inner one too; a string rendered early would leave Russian inside the English sentence.
    const Text nested = translatable("веб-страница не запущена: %1", {port});
    EXPECT_EQ(nested.in(Language::Russian), "веб-страница не запущена: порт 7345 занят другой программой");
    EXPECT_EQ(nested.in(Language::English), "web page not started: port 7345 is taken by another program");
    EXPECT_EQ(Text("/srv/папка").in(Language::English), "/srv/папка");

    // Errors keep Russian for the logs and the wire, and render for a reader.
    const StateError error(nested);
    EXPECT_STREQ(error.what(), "веб-страница не запущена: порт 7345 занят другой программой");
    EXPECT_EQ(errorText(error), "StateError: веб-страница не запущена: порт 7345 занят другой программой");
    EXPECT_EQ(errorText(error, Language::English), "StateError: web page not started: port 7345 is taken by another program");
    // failureText gives the sentence alone, where errorText puts the type name in front.
    EXPECT_EQ(failureText(error, Language::English), "web page not started: port 7345 is taken by another program");
    const CommandRefused refused(translatable("Устройство не найдено: %1", {"u1"}));
    EXPECT_STREQ(refused.what(), "Устройство не найдено: u1");
    EXPECT_EQ(refused.sentence.in(Language::English), "Device not found: u1");
    const BlobBackendUnavailable unreachable(translatable("корзины %1 нет в хранилище", {"b1"}));
    // This error type gets no type name in front, so errorText and failureText agree.
    EXPECT_EQ(errorText(unreachable), "корзины b1 нет в хранилище");
    EXPECT_EQ(errorText(unreachable, Language::English), "the storage has no bucket b1");
    EXPECT_EQ(failureText(unreachable, Language::English), "the storage has no bucket b1");
}

TEST(Translation, TimestampsFollowTheLanguage) {
    const char* savedTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. The pointer's nullness is
    // still needed later to tell an unset TZ from an empty one.
    const std::string saved = savedTz ? savedTz : "";
    ::setenv("TZ", "UTC", 1);
    // 1772701620 is 20517 whole days plus 32820 seconds, which is 09:07 in UTC; another zone would
    // shift the hour. An ASSERT here would return on failure before TZ is restored.
    EXPECT_EQ(formatTimestamp(1772701620, Language::Russian), "05.03.2026 09:07");
    EXPECT_EQ(formatTimestamp(1772701620, Language::English), "2026-03-05 09:07");
    if (savedTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
}
