/*
 * Loads the user's in-app messages, keeps track of which were read, and feeds the list page and
 * the page of one message. loadInAppMessages() first puts the stored read marks into the user
 * model, then fetches, converts each item with messageRecordFromItem() and hands the records to
 * the model. The list page copies messages and marks once in init(), so later loads do not shift
 * its rows. Opening a row waits until the message page closes; markRead() then updates the page's
 * set, and saveReadMarks() passes the marks to the model and the device. Without an AppUserModel
 * nothing is loaded or saved.
 */
#include "in_app_messages.h"

#include "content_logging.h"
#include "content_steps.h"

#include "app/account_centre/account_centre_settings.h"
#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_support.h"
#include "app/shell/state_providers.h"

#include <QPointer>
#include <QRegularExpression>

namespace app {

namespace {

const QString kMessagesKey = QStringLiteral("in_app_message");
const QUrl kMessageCardUrl{QStringLiteral("qrc:/qt/qml/Plenvik/Content/InAppMessageCard.qml")};

// Null when the user model is of another class; the callers test for it.
AppUserModel* messageUserModel() { return qobject_cast<AppUserModel*>(&userModel()); }

QString idText(const Json& id) {
  if (id.is_null()) return {};
  return toQString(id);
}

QString member(const Json& m, const char* key) {
  if (!m.is_object() || !m.contains(key) || m[key].is_null()) return {};
  return toQString(m[key]);
}

std::optional<QString> signedInUid() {
  const UserRecord* user = userModel().currentUser();
  if (!user || !user->uid || user->uid->isEmpty() || *user->uid == QLatin1String("0"))
    return std::nullopt;
  return *user->uid;
}

}  // namespace

QCoro::Task<Json> fetchInAppMessages(std::shared_ptr<BackendApiClient> client, QString token) {
  RequestOptions options;
  options.transport = QStringLiteral("post");
  Json params = Json::object();
  if (!token.isEmpty()) params["token"] = toStd(token);
  options.params = std::move(params);
  const ApiResult result =
      co_await client->request(QStringLiteral("/api/v3/in-app-message/get"), std::move(options));
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  // A completed request can still be refused: any status but "ok", a missing one included, throws
  // the server's reason.
  if (member(data, "status") != QLatin1String("ok")) throw AppError(member(data, "reason"));
  // An "ok" without a list counts as no messages, so the caller replaces the old list with an
  // empty one instead of keeping it.
  if (!data.contains("in_app_messages") || !data["in_app_messages"].is_array())
    co_return Json::array();
  Json out = Json::array();
  for (const Json& item : data["in_app_messages"])
    if (item.is_object()) out.push_back(item);
  co_return out;
}

std::optional<Json> messageRecordFromItem(const Json& item) {
  if (!item.is_object() || !item.contains("message") || !item["message"].is_object())
    return std::nullopt;
  const Json& message = item["message"];
  Json record = Json::object();
  record["id"] = item.contains("id") ? item["id"] : Json();
  record["title"] = toStd(member(message, "header"));
  record["message"] = toStd(member(message, "body"));
  // A date that is missing, not text or unreadable becomes null, which recordDate() later reads as
  // no date; the message itself is kept.
  const std::optional<QDateTime> date =
      item.contains("created_at") && item["created_at"].is_string()
          ? parseServerTime(member(item, "created_at"))
          : std::nullopt;
  record["date"] =
      date && date->isValid() ? Json(toStd(date->toString(Qt::ISODateWithMs))) : Json();
  record["route"] =
      message.contains("link") && message["link"].is_string() && !member(message, "link").isEmpty()
          ? message["link"]
          : Json();
  return record;
}

QCoro::Task<> loadInAppMessages() {
  if (!service<HostState>().domainsResolved) co_return;
  auto client = backendApi();
  FreshnessOptions fresh;
  fresh.language = service<LocaleModel>().language();
  if (!client->needsRefresh(kMessagesKey, fresh)) co_return;
  // Held weakly, because the model may go while the request runs; it is tested again after the
  // wait and in the catch.
  QPointer<AppUserModel> model = messageUserModel();
  if (!model) co_return;
  model->setMessageReadMarks(model->readMarksForUser());
  const UserRecord* user = model->currentUser();
  const QString token = user ? user->token : QString();
  // One load at a time: a second trigger while this one runs finds nothing due.
  client->setInFlight(kMessagesKey, true);
  try {
    const Json items = co_await fetchInAppMessages(client, token);
    // Cleared before the model is tested, so that the early return cannot leave the key in flight
    // and block later loads.
    client->setInFlight(kMessagesKey, false);
    if (!model) co_return;
    Json records = Json::array();
    for (const Json& item : items)
      if (auto record = messageRecordFromItem(item)) records.push_back(std::move(*record));
    model->setInAppMessages(std::move(records));
    // Marked only once the list is stored, so a failed load is not taken for a finished one.
    client->markFetched(kMessagesKey);
  } catch (...) {
    client->setInFlight(kMessagesKey, false);
    if (!model) co_return;
    ApiErrorOptions quiet;
    quiet.notify = false;
    model->handleApiError(std::current_exception(), quiet);
  }
}

Json readInAppMessageMarks() {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  std::optional<QString> stored;
  try {
    // A read that throws leaves stored unset and ends as an empty object, the same as no store or
    // no saved text.
    if (prefs) stored = prefs->find(pref::kReadInAppMessages);
  } catch (const std::exception& e) {
    qCWarning(lcContent) << "the message read marks are unreadable:" << e.what();
  }
  Json all = parseJson(stored.value_or(QStringLiteral("{}")).toUtf8());
  return all.is_object() ? all : Json::object();
}

void saveReadMarks(const Json& marks) {
  const std::optional<QString> uid = signedInUid();
  AppUserModel* model = messageUserModel();
  if (!uid || !model) return;
  model->setMessageReadMarks(marks.is_object() ? marks : Json::object());
  model->countUnreadMessages();
  model->notifyListeners();
  // The stored object holds the marks of several uids, so it is read again and only this uid's
  // part is replaced. With marks of u1 and u2 stored, saving for u2 leaves u1 as it was.
  Json all = readInAppMessageMarks();
  all[toStd(*uid)] = marks;
  storePreference(pref::kReadInAppMessages, QString::fromStdString(all.dump()));
}

QVariantList messagesWithReadFlag() {
  QVariantList out;
  AppUserModel* model = messageUserModel();
  if (!model) return out;
  const Json& all = model->inAppMessages();
  const std::string language = toStd(service<LocaleModel>().language());
  if (!all.is_object() || !all.contains(language) || !all[language].is_array()) return out;
  const Json& marks = model->messageReadMarks();
  for (const Json& m : all[language]) {
    Json copy = m;
    const QString id = m.contains("id") ? idText(m["id"]) : QString();
    // The id's presence as a key is what counts, not its value: marks with only the key "7" make
    // message 7 read and message 8 unread. A message without an id stays unread here.
    copy["read"] = marks.is_object() && !id.isEmpty() && marks.contains(toStd(id));
    out.append(jsonToVariant(copy));
  }
  return out;
}

QString stripHtmlTags(const QString& text) {
  static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  QString out = text;
  // Tags become blanks before blanks are folded, so words on both sides of a tag stay apart: "Hi",
  // a line-break tag and "there" give "Hi there".
  out.replace(tags, QStringLiteral(" "));
  out.replace(blanks, QStringLiteral(" "));
  return out.trimmed();
}

QString plainMessageText(const QString& text) {
  if (looksLikeHtml(text)) return stripHtmlTags(text);
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  QString out = text;
  out.replace(blanks, QStringLiteral(" "));
  return out.trimmed();
}

QString formatMessageDate(const std::optional<QDateTime>& date) {
  if (!date || !date->isValid()) return {};
  QDateTime shown = *date;
  // The account start is looked at only while the router has a root context. A message created on
  // day 3 for an account started on day 10 then shows day 10.
  if (service<AppRouter>().rootContext()) {
    const UserRecord* user = userModel().currentUser();
    if (user && user->init && user->init->isValid() && shown < *user->init) shown = *user->init;
  }
  return shown.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

namespace {

std::optional<QDateTime> recordDate(const QVariantMap& record) {
  const QString text = record.value(QStringLiteral("date")).toString();
  if (text.isEmpty()) return std::nullopt;
  // Must stay the format messageRecordFromItem() writes, or the rows lose their dates.
  const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t;
}

}  // namespace

// ---- the list page

void InAppMessagesPageState::init() {
  messages_ = messagesWithReadFlag();
  if (AppUserModel* model = messageUserModel()) marks_ = model->messageReadMarks();
  if (!marks_.is_object()) marks_ = Json::object();
  for (const QVariant& v : std::as_const(messages_)) {
    const QVariantMap m = v.toMap();
    const QString id = m.value(QStringLiteral("id")).toString();
    // A message without an id cannot be marked, so it is not listed as unread.
    if (!m.value(QStringLiteral("read")).toBool() && !id.isEmpty()) unread_.insert(id);
  }
  Q_EMIT changed();
}

QVariantList InAppMessagesPageState::messages() const {
  QVariantList out;
  for (const QVariant& v : messages_) {
    QVariantMap m = v.toMap();
    const QString id = m.value(QStringLiteral("id")).toString();
    // "unread" follows the live set and turns false after markRead(), while "read" keeps the value
    // it had when the page opened.
    m.insert(QStringLiteral("unread"), !id.isEmpty() && unread_.contains(id));
    m.insert(QStringLiteral("titleText"),
             plainMessageText(m.value(QStringLiteral("title")).toString()));
    m.insert(QStringLiteral("preview"),
             plainMessageText(m.value(QStringLiteral("message")).toString()));
    m.insert(QStringLiteral("dateText"), formatMessageDate(recordDate(m)));
    out.append(m);
  }
  return out;
}

void InAppMessagesPageState::open(int index) {
  if (index < 0 || index >= messages_.size()) return;
  runGuarded(openAndWait(index));
}

QCoro::Task<> InAppMessagesPageState::openAndWait(int index) {
  QPointer<InAppMessagesPageState> self(this);
  RouteEntry::Spec spec;
  spec.kind = RouteEntry::Kind::Page;
  spec.key = QStringLiteral("inAppMessageCard");
  spec.pageUrl = kMessageCardUrl;
  spec.pageProperties = {{QStringLiteral("record"), messages_.at(index)}};
  Navigator* navigator = service<AppRouter>().shellNavigator();
  if (!navigator) co_return;
  QPointer<RouteEntry> entry = navigator->push(spec);
  if (!entry) co_return;
  const QString id = messages_.at(index).toMap().value(QStringLiteral("id")).toString();
  co_await entry->result();
  // The page itself is tested first, since the tests after it use its members. A row that was
  // already read is left alone.
  if (!self || !isMounted() || !unread_.contains(id)) co_return;
  markRead(index);
}

void InAppMessagesPageState::markRead(int index) {
  if (index < 0 || index >= messages_.size()) return;
  const QString id = messages_.at(index).toMap().value(QStringLiteral("id")).toString();
  if (id.isEmpty()) return;
  // An existing mark is kept and only a missing one is added. The marks are saved even for a row
  // already read, but changed() is sent only when the row really turned. For a guest
  // saveReadMarks() returns early, so the row is read on this page only.
  const bool wasUnread = unread_.remove(id);
  if (!marks_.contains(toStd(id))) marks_[toStd(id)] = Json::object();
  saveReadMarks(marks_);
  if (wasUnread) Q_EMIT changed();
}

// ---- the message page

void InAppMessageCardState::setRecord(const QVariantMap& record) {
  // dateText() and hasRoute() are worked out from record_ on each read, so the one signal renews
  // them too.
  record_ = record;
  Q_EMIT changed();
}

QString InAppMessageCardState::dateText() const { return formatMessageDate(recordDate(record_)); }

bool InAppMessageCardState::hasRoute() const {
  return !record_.value(QStringLiteral("route")).toString().isEmpty();
}

void InAppMessageCardState::openRoute(QObject* context) {
  if (!hasRoute()) return;
  NavigateOptions options;
  options.allowExternal = true;
  navigate(record_.value(QStringLiteral("route")).toString(), context, options);
}

}  // namespace app
