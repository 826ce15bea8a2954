/*
 * Turns an icon name into a glyph painted on a transparent pixmap, then wraps that pixmap as a
 * button icon or a label. The name is looked up in a fixed hash, and vexIcon and makeIconLabel
 * both go through iconPixmap, the one place that paints. Pixmaps are not cached here: only the
 * table and the answer about the font are kept, so each call paints anew.
 */
#include "theme/icons.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPainter>

namespace vex::gui {
namespace {

// Code points of the ligature names in Material Icons 6.7 (fonts-material-design-icons-iconfont).
const QHash<QString, char32_t>& table() {
    // Built at the first call and kept for the life of the process. A lookup that misses yields 0,
    // which iconPixmap takes as "draw nothing".
    static const QHash<QString, char32_t> t{
        {"arrow_back", 0xe5c4},      {"arrow_forward", 0xe5c8},   {"check", 0xe5ca},
        {"check_circle", 0xe86c},    {"chevron_right", 0xe5cc},   {"close", 0xe5cd},
        {"content_copy", 0xe14d},    {"devices", 0xe1b1},         {"error", 0xe000},
        {"error_outline", 0xe001},   {"expand_less", 0xe5ce},     {"expand_more", 0xe5cf},
        {"folder", 0xe2c7},          {"folder_open", 0xe2c8},     {"gpp_good", 0xf013},
        {"group", 0xe7ef},           {"home", 0xe88a},            {"hub", 0xe9f4},
        {"inventory_2", 0xe1a1},     {"keyboard", 0xe312},        {"lan", 0xeb2f},
        {"link", 0xe157},            {"lock", 0xe897},            {"lock_outline", 0xe899},
        {"people", 0xe7fb},          {"phonelink_lock", 0xe0dc},  {"public", 0xe80b},
        {"qr_code", 0xef6b},         {"qr_code_2", 0xe00a},       {"radio_button_unchecked", 0xe836},
        {"receipt_long", 0xef6e},    {"rocket_launch", 0xeb9b},   {"settings", 0xe8b8},
        {"shield", 0xe9e0},          {"verified_user", 0xe8e8},   {"visibility_off", 0xe8f5},
        {"storage", 0xe1db},         {"warning", 0xe002},         {"delete", 0xe872},
        {"refresh", 0xe5d5},         {"person_remove", 0xef66},   {"info", 0xe88e},
        {"file_upload", 0xe2c6},     {"file_download", 0xe2c4},   {"link_off", 0xe16f},
        {"history", 0xe889},         {"tune", 0xe429},            {"pin", 0xf045},
        {"restart_alt", 0xf053},     {"radio_button_checked", 0xe837}, {"vpn_key", 0xe0da},
        {"restore", 0xe8b3},
    };
    return t;
}

QFont iconFont(int pixelSize) {
    QFont f(QStringLiteral("Material Icons"));
    f.setPixelSize(pixelSize);
    // Without font merging Qt does not borrow a missing glyph from another family, which would
    // show a foreign character in place of the icon.
    f.setStyleStrategy(QFont::NoFontMerging);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

}  // namespace

char32_t iconCodepoint(const QString& name) { return table().value(name, 0); }

bool iconFontAvailable() {
    // The family list is read once, so a font installed while the process runs is not noticed. The
    // first call needs the application object to exist already.
    static const bool available = QFontDatabase::families().contains(QStringLiteral("Material Icons"));
    return available;
}

QPixmap iconPixmap(const QString& name, int size, const QColor& color) {
    // The pixmap is allocated in device pixels but painted in logical ones: size 24 at ratio 2
    // gives 48 × 48 device pixels, while the drawing rectangle below stays 24 × 24. The ratio must
    // be set before the painter is opened for this to hold.
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    const char32_t cp = iconCodepoint(name);
    // The result is still a full-size transparent pixmap, so layouts keep their spacing when the
    // glyph cannot be drawn.
    if (cp == 0 || !iconFontAvailable()) return pm;
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(iconFont(size));
    p.setPen(color);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUcs4(&cp, 1));
    return pm;
}

QIcon vexIcon(const QString& name, const QColor& color, int size) {
    QIcon icon;
    icon.addPixmap(iconPixmap(name, size, color), QIcon::Normal);
    // An alpha of 97 out of 255 is about 38 % opacity. The disabled pixmap is supplied here so
    // that Qt does not derive a greyed one from the normal colour.
    QColor disabled(0xF4, 0xF7, 0xFB, 97);
    icon.addPixmap(iconPixmap(name, size, disabled), QIcon::Disabled);
    return icon;
}

QLabel* makeIconLabel(const QString& name, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(iconPixmap(name, size, color));
    label->setFixedSize(size, size);
    return label;
}

}  // namespace vex::gui
