#pragma once
// The language of the window: the person's choice in the settings, kept in
// the window's own preferences (not the node's settings), and the catalogs
// that turn the Russian source texts into the chosen language. The choice
// takes effect at the next start: the node of this process reads the same
// language from its start on.
#include <QString>
#include <optional>

#include "util/language.h"

namespace vex::gui {

enum class LanguageChoice { system, russian, english };

// The choice stored in the window's preferences (QSettings "vex-storage"
// "desktop", or the given INI file); "system" when none or an unknown one is.
LanguageChoice storedLanguageChoice(const QString& preferencesFile = {});
// Stores the choice; the failure in words when it cannot be written.
std::optional<QString> storeLanguageChoice(LanguageChoice choice, const QString& preferencesFile = {});

// The language a choice stands for: the environment's for "system".
Language languageOf(LanguageChoice choice);

// Installs the program's catalog and Qt's own (for the standard dialogs and
// the text fields' menus) for language, replacing those installed before.
// False when a catalog is missing from the program's resources.
bool installTranslations(Language language);

}  // namespace vex::gui
