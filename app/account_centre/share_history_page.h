#pragma once
// The points history page (route "shareHistory"): the signed-in user's movements of points as
// a table of date, activity and points, newest first. The rows are a list model, so a long
// history is laid out only where it is on screen. A store-credit code of an entry is a chip that
// opens the code's gift-code page.

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <qcoro/qcorotask.h>

namespace app {

// What one row of the history shows.
struct HistoryRowTexts {
  QString date;      // "yyyy-MM-dd", else "not_applicable"
  QString activity;  // the main line
  QString points;    // the entry's points, else "not_applicable"
  QString cardNumber;
  QString codeChip;  // empty without a card number
};
// The texts of one normalised history entry.
HistoryRowTexts historyRowTexts(const Json& entry);

// The table's rows for a normalised history, and the longest texts of its date and points
// columns (the column titles included), which size those columns.
struct HistoryTableRows {
  QVector<HistoryRowTexts> rows;
  QString widestDate;
  QString widestPoints;
};
HistoryTableRows historyTableRows(const Json& history);

class HistoryRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  enum Role { DateRole = Qt::UserRole + 1, ActivityRole, PointsRole, CardRole, ChipRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(QVector<HistoryRowTexts> rows);
  const QVector<HistoryRowTexts>& rows() const { return rows_; }

 private:
  QVector<HistoryRowTexts> rows_;
};

class ShareHistoryPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(QAbstractListModel* rows READ rows CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // The longest texts of the first and third columns (the view measures them for the widths).
  Q_PROPERTY(QString widestDate READ widestDate NOTIFY changed)
  Q_PROPERTY(QString widestPoints READ widestPoints NOTIFY changed)

 public:
  explicit ShareHistoryPageState(QObject* parent = nullptr);
  ~ShareHistoryPageState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  QAbstractListModel* rows() { return &rows_; }
  const HistoryRows& historyRows() const { return rows_; }
  bool loading() const;
  QString widestDate() const { return widestDate_; }
  QString widestPoints() const { return widestPoints_; }
  bool loadPending() const { return loadPending_; }

  // The code chip of a row: the code's gift-code page.
  Q_INVOKABLE void openCode(int row);

  // The dependency check (after init and whenever the user state changes).
  void dependenciesChanged();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void rebuildRows();

  QPointer<QObject> view_;
  HistoryRows rows_;
  QString widestDate_, widestPoints_;
  bool loadPending_ = false;
  bool wasSignedIn_ = false;
  bool promptScheduled_ = false;
};

}  // namespace app
