#pragma once
// Shared helpers of the widget tests: hand-made views and finding controls
// the way a screen reader does, by accessible name.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include "theme/vex_theme.h"
#include "ui/node_view.h"

namespace vex::gui::test {

// A ready node that listens, with a folder, no devices, no code.
inline NodeView readyView() {
    NodeView v;
    StorageSnapshot& s = v.snapshot;
    s.phase = StorageUiPhase::ready;
    s.hasNode = true;
    s.serverRunning = true;
    s.port = 7345;
    s.root = "/home/user/.local/share/vex-storage/storage-app/data";
    s.fingerprint = "01:23:45:67:89:ab:cd:ef";
    s.storagePubkey = "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    s.settings.allowedRoot = s.root;
    s.settings.onboarded = true;
    return v;
}

inline PeerSummary peer(const std::string& id, const std::string& name = "Phone") {
    PeerSummary p;
    p.peer.userUuid = id;
    p.peer.name = name;
    p.peer.pubkey = "ed25519:AAAA";
    return p;
}

inline PendingPairRequest request(const std::string& id, const std::string& nodeId, const std::string& name) {
    PendingPairRequest r;
    r.requestId = id;
    r.nodeId = nodeId;
    r.name = name;
    return r;
}

// The visible widgets of type T under root whose accessible name is name.
template <class T>
QList<T*> visibleNamed(QWidget* root, const QString& name) {
    QList<T*> out;
    for (T* w : root->findChildren<T*>()) {
        if (w->accessibleName() == name && w->isVisibleTo(root)) out << w;
    }
    return out;
}

template <class T = QAbstractButton>
T* named(QWidget* root, const QString& name) {
    const auto all = visibleNamed<T>(root, name);
    return all.isEmpty() ? nullptr : all.first();
}

// True when a visible label under root shows exactly text.
inline bool showsText(QWidget* root, const QString& text) {
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->isVisibleTo(root) && l->text() == text) return true;
    }
    return false;
}

// Every button under root is named for a screen reader: its visible text, or
// its tooltip when it shows only an icon. Returns the offenders.
inline QStringList unnamedControls(QWidget* root) {
    QStringList bad;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        const QString name = b->accessibleName();
        const QString expected = !b->text().isEmpty() ? b->text() : b->toolTip();
        if (name.isEmpty() || (!expected.isEmpty() && name != expected))
            bad << QStringLiteral("%1 '%2' (text '%3', tooltip '%4')")
                       .arg(b->metaObject()->className(), name, b->text(), b->toolTip());
    }
    return bad;
}

inline void installTheme() { VexTheme::install(*qApp); }

}  // namespace vex::gui::test
