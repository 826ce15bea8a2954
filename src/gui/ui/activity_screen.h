#pragma once
// The audit log: the newest entries first, one row each with the operation,
// its outcome and the technical details. Shows the entries it is given (the
// app asks the bridge for them); refreshing is a signal. GUI thread only.
#include <QColor>
#include <QWidget>
#include <vector>

#include "models/records.h"

class QStackedLayout;
class QToolButton;

namespace vex::gui {

class VexScrollColumn;

// The derived texts of one audit row (pure functions).
QString auditOperationLabel(const std::string& op);
QString auditResultLabel(const std::string& result);
QColor auditResultColor(const std::string& result);
QString auditIconName(const std::string& op);
QString auditSubtitle(const AuditEntry& entry);

class ActivityScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxEntries = listLimits::audit;
    explicit ActivityScreen(QWidget* parent = nullptr);
    // Newest first, as listAudit gives them; more than kMaxEntries are cut.
    void setEntries(const std::vector<AuditEntry>& entries);
    QList<QWidget*> appBarActions() const;
    int rowCount() const { return _rows; }

signals:
    void refreshRequested();
    void closeRequested();

private:
    QToolButton* _refresh;
    QStackedLayout* _pages;
    VexScrollColumn* _column;
    int _rows = 0;
};

}  // namespace vex::gui
