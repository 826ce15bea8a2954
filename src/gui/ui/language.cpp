/*
 * Keeps the window's language choice in a small preferences store and turns a language into
 * installed translators. The stored value is read as an enum, languageOf resolves it to a concrete
 * language, and installTranslations loads the catalogs for that one. Storing a choice changes only
 * the preferences, not the translators in use.
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTranslator>
#include <memory>

namespace vex::gui {
namespace {

const QString kKey = QStringLiteral("language");

// An empty name selects the user's native settings store; otherwise the named file is opened in
// INI format.
std::unique_ptr<QSettings> preferences(const QString& file) {
    if (file.isEmpty()) return std::make_unique<QSettings>(QStringLiteral("vex-storage"), QStringLiteral("desktop"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

}  // namespace

LanguageChoice storedLanguageChoice(const QString& preferencesFile) {
    const QString value = preferences(preferencesFile)->value(kKey).toString();
    if (value == QLatin1String("ru")) return LanguageChoice::russian;
    if (value == QLatin1String("en")) return LanguageChoice::english;
    return LanguageChoice::system;
}

std::optional<QString> storeLanguageChoice(LanguageChoice choice, const QString& preferencesFile) {
    auto prefs = preferences(preferencesFile);
    switch (choice) {
    // A missing key already reads back as system in storedLanguageChoice, so that choice is stored
    // by removing it.
    case LanguageChoice::system: prefs->remove(kKey); break;
    case LanguageChoice::russian: prefs->setValue(kKey, QStringLiteral("ru")); break;
    case LanguageChoice::english: prefs->setValue(kKey, QStringLiteral("en")); break;
    }
    // QSettings buffers its writes; without sync a failed one might not show in status yet.
    prefs->sync();
    if (prefs->status() != QSettings::NoError)
        return QCoreApplication::translate("vex::gui::SettingsScreen", "не удалось сохранить настройки окна");
    return std::nullopt;
}

Language languageOf(LanguageChoice choice) {
    switch (choice) {
    case LanguageChoice::russian: return Language::Russian;
    case LanguageChoice::english: return Language::English;
    case LanguageChoice::system: break;
    }
    return languageFromEnvironment();
}

bool installTranslations(Language language) {
    // Owned by the application; replaced as a pair.
    static QTranslator* program = nullptr;
    static QTranslator* qt = nullptr;
    // Both pointers are null on the first call, so nothing is removed then.
    for (QTranslator** t : {&program, &qt}) {
        if (*t == nullptr) continue;
        QCoreApplication::removeTranslator(*t);
        delete *t;
        *t = nullptr;
    }
    const QString suffix = QString::fromLatin1(languageCode(language));
    program = new QTranslator(QCoreApplication::instance());
    qt = new QTranslator(QCoreApplication::instance());
    const bool loaded = program->load(QStringLiteral(":/i18n/vex_storage_") + suffix) &&
                        qt->load(QStringLiteral(":/i18n/qtbase_") + suffix);
    QCoreApplication::installTranslator(qt);
    // Qt asks the translator installed last first, so the program's texts win over Qt's own.
    QCoreApplication::installTranslator(program);
    return loaded;
}

}  // namespace vex::gui
