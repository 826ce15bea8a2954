#pragma once
// The setup wizard: four pages that explain the node, pick the storage
// folder and the connection choice, and then ask for the setup to be
// completed. Keeps its choices to itself until the last button; never talks
// to the node. Keyboard: Enter presses the page's primary button (unless a
// focused button takes it); on the connection page the arrow keys move the
// choice between the two cards, Space chooses the focused one. GUI thread only.
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace vex::gui {

class ChoiceCard;

class SetupWizardScreen : public QWidget {
    Q_OBJECT
public:
    using FolderPicker = std::function<std::optional<QString>(QWidget* parent)>;

    explicit SetupWizardScreen(QWidget* parent = nullptr);

    // The proposed folder, once known; ignored after a folder has been set.
    void setDefaultStoragePath(const QString& path);
    // Replaces the platform folder dialog (tests).
    void setFolderPicker(FolderPicker picker) { _picker = std::move(picker); }

    int pageIndex() const { return _pageIndex; }
    std::optional<QString> storagePath() const { return _storagePath; }
    bool localOnly() const { return _localOnly; }
    bool isBusy() const { return _busy; }

signals:
    // The last button with a folder: complete the setup with these choices.
    void finishRequested(const QString& folder, bool localOnly);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _page(const QString& icon, const QString& title, const QString& body, QWidget* content);
    QWidget* _featureList(const QList<QPair<QString, QString>>& items);
    QWidget* _folderCard();
    QWidget* _choiceCards();
    void _pick();
    void _move(int delta);
    void _finish();
    void _render();

    FolderPicker _picker;
    std::optional<QString> _storagePath;
    int _pageIndex = 0;
    bool _localOnly = true;
    bool _busy = false;

    QLabel* _step = nullptr;
    QProgressBar* _progress = nullptr;
    QStackedWidget* _pages = nullptr;
    QLabel* _folderPath = nullptr;
    ChoiceCard* _localCard = nullptr;
    ChoiceCard* _relayCard = nullptr;
    QPushButton* _back = nullptr;
    QPushButton* _next = nullptr;
    QTimer* _spin = nullptr;
    int _spinAngle = 0;
};

// A tappable card with an icon, title, subtitle and a selection mark.
class ChoiceCard : public QWidget {
    Q_OBJECT
public:
    ChoiceCard(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    QAbstractButton* button() const;

signals:
    void clicked();

private:
    class VexTapArea* _button;
    QLabel* _icon;
    QLabel* _mark;
    QString _iconName;
    bool _selected = false;
};

}  // namespace vex::gui
