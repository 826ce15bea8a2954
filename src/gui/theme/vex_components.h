#pragma once
// The shared building blocks of the screens. Each is built once with all its
// values and shows them; none holds node state. GUI thread only.
#include <QAbstractButton>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <functional>

class QLabel;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace vex::gui {

// Buttons of the theme's roles; the accessible name is the visible text.
QPushButton* makePrimaryButton(const QString& text, const QString& icon = {}, QWidget* parent = nullptr);
QPushButton* makeSecondaryButton(const QString& text, const QString& icon = {}, QWidget* parent = nullptr);
QPushButton* makeTextButton(const QString& text, const QString& icon = {}, QWidget* parent = nullptr);
// An icon-only button; its tooltip is also its accessible name.
QToolButton* makeIconButton(const QString& icon, const QString& tooltip, QWidget* parent = nullptr, int iconSize = 24);
// A frame drawn as the theme's card ("card", or another card class such as "requestCard").
QFrame* makeCard(QWidget* parent, const char* styleClass = "card");

// The heading panel at the top of a screen: an accent tile with the icon, the title and the subtitle.
class VexPageIntro : public QFrame {
    Q_OBJECT
public:
    VexPageIntro(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    QString title() const;
    QString subtitle() const;

private:
    QLabel* _title;
    QLabel* _subtitle;
};

// What a list screen shows when it has nothing to list. The button is always there.
class VexEmptyState : public QWidget {
    Q_OBJECT
public:
    VexEmptyState(const QString& icon, const QString& title, const QString& message, const QString& actionLabel,
                  QWidget* parent = nullptr);
signals:
    void actionTriggered();
};

// A framed surface panel around a column of content; add widgets to layout().
class VexSectionCard : public QFrame {
    Q_OBJECT
public:
    explicit VexSectionCard(QWidget* parent = nullptr);
    QVBoxLayout* column() const { return _column; }

private:
    QVBoxLayout* _column;
};

// The app bar: an optional leading widget, the title centred (moved left
// only as far as needed to stay clear of the actions) and action widgets at the right.
class VexAppBar : public QFrame {
    Q_OBJECT
public:
    explicit VexAppBar(const QString& title, QWidget* parent = nullptr);
    void setLeading(QWidget* widget);
    void addAction(QWidget* widget);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void _place();
    QLabel* _title;
    QWidget* _leading = nullptr;
    QList<QWidget*> _actions;
};

// A clickable container: a button whose size follows the layout inside it
// (a QPushButton ignores its children), painted by the style sheet's class.
class VexTapArea : public QAbstractButton {
    Q_OBJECT
public:
    explicit VexTapArea(const char* styleClass, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A section whose header (title, optional subtitle, chevron) shows and hides
// its content. Collapsed at first. The header's accessible name is the title.
class VexExpandableSection : public QWidget {
    Q_OBJECT
public:
    VexExpandableSection(const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return _contentLayout; }
    bool isExpanded() const;
    void setExpanded(bool expanded);
    QAbstractButton* header() const { return _header; }

private:
    VexTapArea* _header;
    QLabel* _chevron;
    QWidget* _content;
    QVBoxLayout* _contentLayout;
};

// A switch: thumb #F4F7FB, track the accent when on and #202B3A when off.
class VexSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit VexSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A floating message at the bottom of its parent for a few seconds.
// show(text) replaces any message still shown.
class VexSnackBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 4000;
    explicit VexSnackBar(QWidget* parent);
    void showMessage(const QString& text);
    QString text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();
    QLabel* _label;
    QTimer* _timer;
};

// A vertically scrolling column of rows (list screens built from widgets).
// New rows take content() as their parent and are appended in order;
// clear() drops them all.
class VexScrollColumn : public QScrollArea {
public:
    VexScrollColumn(int margin, int spacing, QWidget* parent = nullptr);
    QWidget* content() const { return _content; }
    void append(QWidget* row);
    void clear();

private:
    QWidget* _content;
    QVBoxLayout* _column;
};

}  // namespace vex::gui
