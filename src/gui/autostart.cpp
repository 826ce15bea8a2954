#include "autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace vex::gui::autostart {

namespace {

// An Exec argument as the desktop entry format reads it: bare when it holds
// only plain characters, else double-quoted with ", `, $ and \ escaped; the
// backslashes are then doubled once more for the key file's string syntax,
// and a % is doubled so it is not read as a field code.
QString execArgument(const QString& arg) {
    bool plain = !arg.isEmpty();
    for (QChar c : arg)
        if (!(c.isLetterOrNumber() || QStringLiteral("/._-+,:@").contains(c))) plain = false;
    if (plain) return arg;
    QString quoted;
    for (QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));  // % starts a field code
    return u'"' + quoted + u'"';
}

}  // namespace

QString entryPath() {
    // QStandardPaths applies the XDG rules (an empty or relative value means ~/.config).
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/vex-storage.desktop");
}

bool isEnabled() {
    QFile f(entryPath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    QTextStream in(&f);
    while (!in.atEnd())
        if (in.readLine().trimmed().replace(u' ', QString()) == QStringLiteral("Hidden=true")) return false;
    return true;
}

QString entryText(const QString& program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=VEX Storage\n"
                          "Comment=Personal storage for VEX Messenger\n"
                          "Comment[ru]=Личное хранилище\n"
                          "Exec=%1 --hidden\n"
                          "Icon=vex-storage\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(program));
}

std::optional<QString> setEnabled(bool on, const QString& program) {
    const QString path = entryPath();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path))
            return QCoreApplication::translate("vex::gui::autostart", "не удалось удалить %1").arg(path);
        return std::nullopt;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QCoreApplication::translate("vex::gui::autostart", "не удалось создать папку %1").arg(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return QCoreApplication::translate("vex::gui::autostart", "не удалось записать %1").arg(path);
    f.write(entryText(program).toUtf8());
    if (!f.commit()) return QCoreApplication::translate("vex::gui::autostart", "не удалось записать %1").arg(path);
    return std::nullopt;
}

}  // namespace vex::gui::autostart
