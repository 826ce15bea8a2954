#pragma once
// The stored objects, grouped by the day they were stored, in the order the
// bridge lists them (most recently accessed first). A QListView over a model
// of heading and object rows, so only the rows in view are painted.
// GUI thread only.
#include <QAbstractListModel>
#include <QDate>
#include <QWidget>
#include <vector>

#include "models/records.h"

class QListView;
class QStackedLayout;
class QToolButton;

namespace vex::gui {

// "Сегодня", "Вчера", else "5 марта 2026" (also for dates after today).
QString storageDayLabel(const QDate& day, const QDate& today);

struct StorageDayGroup {
    QString label;
    std::vector<StoredBlobMetadata> blobs;
};
// Groups by the local day of createdAt, in the order each group is first met.
std::vector<StorageDayGroup> groupByStorageDay(const std::vector<StoredBlobMetadata>& blobs, const QDate& today);

class StoredBlobModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IsHeadingRole = Qt::UserRole + 1, SubtitleRole, SizeRole };
    using QAbstractListModel::QAbstractListModel;
    void setGroups(std::vector<StorageDayGroup> groups);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Row {
        QString title;     // day label, or the short hash
        QString subtitle;  // empty for a heading
        QString size;
        bool heading = false;
    };
    std::vector<Row> _rows;
};

class StorageBrowserScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxObjects = listLimits::blobs;
    explicit StorageBrowserScreen(QWidget* parent = nullptr);
    void setBlobs(const std::vector<StoredBlobMetadata>& blobs);
    QList<QWidget*> appBarActions() const;
    StoredBlobModel* model() const { return _model; }

signals:
    void refreshRequested();
    void closeRequested();

private:
    QToolButton* _refresh;
    QStackedLayout* _pages;
    QListView* _view;
    StoredBlobModel* _model;
};

}  // namespace vex::gui
