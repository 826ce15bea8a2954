#pragma once
// The dialogs of a key backup: the passphrase (once to open a backup, twice
// for a new one), the files, and the notice after a recovery. Like every
// dialog here they open without a nested event loop and answer through a
// callback. GUI thread only.
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace vex::gui {

class VexDialog;

// The primary button waits until the passphrase is not empty and, asked
// twice, both fields are equal; "Фразы не совпадают" says why. done gets the
// passphrase, or nothing when cancelled.
VexDialog* askPassphrase(QWidget* parent, bool twice, std::function<void(std::optional<QString>)> done);

// A message with "OK" alone.
VexDialog* showNotice(QWidget* parent, const QString& title, const QString& message);

// The file of a key backup: to write (forWriting) or to read. The system's
// chooser by default; tests put their own in its place. Nothing when cancelled.
using BackupFilePicker = std::function<std::optional<QString>(QWidget* parent, bool forWriting)>;
std::optional<QString> askBackupFile(QWidget* parent, bool forWriting);

}  // namespace vex::gui
