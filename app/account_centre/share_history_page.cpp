/*
 * Turns the points history of the user model into translated table rows and keeps them current. A
 * change of the user model leads to dependenciesChanged, which may start a load or schedule the
 * account-required prompt; a change of language goes straight to rebuildRows. Both paths end in
 * rebuildRows, which passes each entry through historyRowTexts, resets the list model and then
 * signals the view. The rows hold finished texts, so nothing is translated while the view reads
 * them.
 */
#include "share_history_page.h"

#include "account_prompts.h"
#include "rewards_common.h"
#include "user_model.h"

#include "app/backend/api_client.h"
#include "app/core/locale_model.h"
#include "app/core/models/prices.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"

#include <cmath>

namespace app {

namespace {

inline const QString kHistoryKey = QStringLiteral("share_history");

LocaleModel& locale() { return service<LocaleModel>(); }

QString first(const QStringList& keys, const Placeholders& params = {}) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return locale().translateFirst(keys, lookup);
}

// A member's text; none when absent or null.
std::optional<QString> member(const Json& entry, const char* key) {
  const Json& v = memberOf(entry, key);
  if (v.is_null()) return std::nullopt;
  return textForm(v);
}

// The entry's amount in hundredths: "amount", else "rmb", read as a decimal number.
std::optional<qint64> amountOf(const Json& entry) {
  for (const char* key : {"amount", "rmb"}) {
    const Json& v = memberOf(entry, key);
    if (v.is_null()) continue;
    bool ok = false;
    const double whole = textForm(v).trimmed().toDouble(&ok);
    if (ok && std::isfinite(whole)) return qint64(std::llround(whole * 100.0));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<QDateTime> dateOf(const Json& entry) {
  const Json& v = memberOf(entry, "date");
  if (!v.is_string()) return std::nullopt;
  QDateTime t = QDateTime::fromString(toQString(v), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t;
}

// The entry's local date, "yyyy-MM-dd", empty without a readable "date". A normalised entry
// holds its local time without a zone ("yyyy-MM-ddTHH:mm:ss.zzz"): its date is then read from
// the text itself, without asking the system's zone for every row.
QString dateText(const Json& entry) {
  const Json& v = memberOf(entry, "date");
  if (!v.is_string()) return {};
  const QString text = toQString(v);
  // 19 characters is the form without milliseconds, 23 the one with them. A trailing "Z" makes it
  // 20 or 24, and such a text takes the slower path below, since its local date can be a day off
  // the written one.
  if ((text.size() == 19 || text.size() == 23) && text.at(10) == QLatin1Char('T') &&
      QDate::fromString(text.left(10), Qt::ISODate).isValid() &&
      QTime::fromString(text.mid(11), Qt::ISODateWithMs).isValid())
    return text.left(10);
  return localDateText(dateOf(entry));
}

QCoro::Task<> loadHistory() {
  QPointer<AppUserModel> model(&appUserModel());
  co_await model->loadPointsHistory();
}

}  // namespace

// Builds translation keys from the entry, the most specific first. With activity "a", status "b"
// and reward type "c", the status text tries "a_b" then "b", the reward type "a_c_type" then "c",
// and the activity line "a_c" then "a".
HistoryRowTexts historyRowTexts(const Json& entry) {
  HistoryRowTexts row;
  const QString notApplicable = locale().translate(QStringLiteral("not_applicable"));
  const QString date = dateText(entry);
  row.date = date.isEmpty() ? notApplicable : date;
  row.points = member(entry, "points").value_or(notApplicable);

  // The fallback is the key, not its translation, because the activity becomes part of the keys
  // below.
  const QString activity = member(entry, "activity").value_or(QStringLiteral("not_applicable"));
  const std::optional<QString> status = member(entry, "status");
  const QString statusText =
      status ? first({activity + QLatin1Char('_') + *status, *status}) : notApplicable;
  const std::optional<QString> rewardType = member(entry, "reward_type");
  QStringList keys;
  if (rewardType) keys << activity + QLatin1Char('_') + *rewardType;
  keys << activity;

  Placeholders values;
  // The entry's own members go in first, so the values worked out below replace those of the same
  // name. An "amount" that cannot be read as a number therefore stays as its raw text.
  if (entry.is_object())
    for (auto it = entry.begin(); it != entry.end(); ++it)
      values.insert(QString::fromStdString(it.key()), it->is_null() ? QString() : textForm(*it));
  // Set even when the member is absent, so that a text with this placeholder gets an empty value.
  values.insert(QStringLiteral("item"), member(entry, "activityItem").value_or(QString()));
  if (status) values.insert(QStringLiteral("activityStatus"), statusText);
  if (rewardType)
    values.insert(
        QStringLiteral("rewardType"),
        first({activity + QLatin1Char('_') + *rewardType + QStringLiteral("_type"), *rewardType}));
  if (const std::optional<qint64> amount = amountOf(entry))
    values.insert(QStringLiteral("amount"), formatPrice(*amount, member(entry, "currency")));
  row.activity = first(keys, values);

  row.cardNumber = member(entry, "cardno").value_or(QString());
  // Without a card number the chip text stays empty, and openCode ignores the row.
  if (!row.cardNumber.isEmpty())
    row.codeChip =
        first({QStringLiteral("history_store_credit_code"), QStringLiteral("store_credit_code")},
              {{QStringLiteral("code"), row.cardNumber}, {QStringLiteral("status"), statusText}});
  return row;
}

int HistoryRows::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent has none to report.
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant HistoryRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const HistoryRowTexts& r = rows_.at(index.row());
  switch (role) {
    case DateRole:
      return r.date;
    case ActivityRole:
      return r.activity;
    case PointsRole:
      return r.points;
    case CardRole:
      return r.cardNumber;
    case ChipRole:
      return r.codeChip;
    default:
      return {};
  }
}

QHash<int, QByteArray> HistoryRows::roleNames() const {
  return {{DateRole, "date"},
          {ActivityRole, "activity"},
          {PointsRole, "points"},
          {CardRole, "cardNumber"},
          {ChipRole, "codeChip"}};
}

void HistoryRows::reset(QVector<HistoryRowTexts> rows) {
  // The swap must stay between the two reset calls, which tell attached views to drop their old
  // indexes and read everything again.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

ShareHistoryPageState::ShareHistoryPageState(QObject* parent) : ScreenState(parent) {}

// Disposed here, while the members of this class still exist; the base destructor runs only after
// they are gone.
ShareHistoryPageState::~ShareHistoryPageState() { dispose(); }

void ShareHistoryPageState::setView(QObject* view) {
  view_ = view;
  Q_EMIT changed();
}

bool ShareHistoryPageState::loading() const { return backendApi()->isInFlight(kHistoryKey); }

void ShareHistoryPageState::init() {
  auto c = connect(&appUserModel(), &UserModel::changed, this,
                   &ShareHistoryPageState::dependenciesChanged);
  auto l = connect(&locale(), &LocaleModel::changed, this, &ShareHistoryPageState::rebuildRows);
  onDispose([c, l] {
    QObject::disconnect(c);
    QObject::disconnect(l);
  });
  // The signals report later changes only, so the first load or prompt and the first rows need
  // this direct call.
  dependenciesChanged();
}

void ShareHistoryPageState::dependenciesChanged() {
  AppUserModel& users = appUserModel();
  const bool signedIn = users.isSignedIn();
  // Only the step from signed out to signed in asks for a load. The wish stays pending over later
  // changes until the key needs a refresh.
  if (!wasSignedIn_ && signedIn) loadPending_ = true;
  wasSignedIn_ = signedIn;
  if (!signedIn) {
    if (!promptScheduled_) {
      // Lets one queued prompt stand for several changes in a row. It is cleared when the queued
      // call runs, so a later change can prompt again.
      promptScheduled_ = true;
      QPointer<ShareHistoryPageState> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (!self || !self->isMounted()) return;
            self->promptScheduled_ = false;
            // Asked again because the user may have signed in between the queueing and this call.
            if (!appUserModel().isSignedIn()) runGuarded(showAccountRequired(self->view_, true));
          },
          Qt::QueuedConnection);
    }
  } else if (loadPending_) {
    FreshnessOptions fresh;
    fresh.useServerStamp = false;
    if (backendApi()->needsRefresh(kHistoryKey, fresh)) {
      // Cleared before the load starts, so a user change signalled during the load does not start
      // a second one.
      loadPending_ = false;
      runGuarded(loadHistory());
    }
  }
  rebuildRows();
}

// The widest texts start as the column headings, so a column is never measured narrower than its
// heading. Width is judged by character count: a date of 10 characters replaces a heading of 4,
// and on a tie the earlier text stays.
HistoryTableRows historyTableRows(const Json& history) {
  HistoryTableRows table;
  table.rows.reserve(qsizetype(history.size()));
  table.widestDate = locale().translate(QStringLiteral("history_date"));
  table.widestPoints = locale().translate(QStringLiteral("history_balance"));
  for (const Json& entry : history) {
    HistoryRowTexts row = historyRowTexts(entry);
    if (row.date.size() > table.widestDate.size()) table.widestDate = row.date;
    if (row.points.size() > table.widestPoints.size()) table.widestPoints = row.points;
    table.rows.push_back(std::move(row));
  }
  return table;
}

void ShareHistoryPageState::rebuildRows() {
  HistoryTableRows table = historyTableRows(appUserModel().pointsHistory());
  rows_.reset(std::move(table.rows));
  widestDate_ = std::move(table.widestDate);
  widestPoints_ = std::move(table.widestPoints);
  // Signalled last, so that a reader finds the rows and both widest texts from the same history.
  Q_EMIT changed();
}

void ShareHistoryPageState::openCode(int row) {
  if (row < 0 || row >= rows_.rows().size()) return;
  const QString code = rows_.rows().at(row).cardNumber;
  if (code.isEmpty()) return;
  NavigateOptions nav;
  nav.extra = QVariantMap{{QStringLiteral("card_no"), code}};
  // Without a view, the page state itself is passed as the place to navigate from.
  navigate(QStringLiteral("giftCode"), view_ ? view_.data() : this, nav);
}

}  // namespace app
