/*
 * Fetches the signed-in user's lists (agent status, store credits, coupons, points history,
 * withdrawal options) and keeps them in the user model. Each load pairs a request with a store
 * step and hands both to loadList, which decides whether to fetch, guards against a change of user
 * during the wait, and reports the result. Requests share one routine that turns errors and
 * refusals into exceptions, which loadList catches. The readers between them turn server JSON into
 * records, or into sorted and normalised entries. The in-flight and fetch marks live in the API
 * client, the lists in the model.
 */
#include "user_lists.h"

#include "user_model.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/analytics.h"
#include "app/core/locale_model.h"
#include "app/core/models/coupon.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <vector>

namespace app {

namespace {

// Missing and empty look the same here; callers that must tell them apart use optionalText
// directly.
QString textOf(const Json& map, const char* key) {
  return optionalText(map, key).value_or(QString());
}

// How a list request reads a refusal (data "status" other than "ok").
enum class Refusal {
  fails,             // a failure with the reason as its message
  notActiveAgentOk,  // the agent status: "not active agent" is an answer
  notTested,         // the points history: the data is used as it is
};

QCoro::Task<Json> requestList(QString path, std::optional<QString> legacy, QString token,
                              Refusal refusal) {
  RequestOptions options;
  options.params = Json{{"token", toStd(token)}};
  const QString chosen = pickApiPath(path, legacy);
  auto client = backendApi();
  const ApiResult result = co_await client->request(chosen, options);
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  // An answer that is not an object becomes an empty one. It then has no "ok" status, so it ends
  // as a refusal with an empty reason, except for the points history, which just reads as empty.
  Json data = result.data().is_object() ? result.data() : Json::object();
  if (refusal == Refusal::notTested) co_return data;
  const Json& status = memberOf(data, "status");
  // Only the string "ok" passes; a missing status or one of another type is handled as a refusal.
  if (status.is_string() && status.get_ref<const std::string&>() == "ok") co_return data;
  const QString reason = textOf(data, "reason");
  // The data is returned instead of an error, so loadAgentStatus can store "no agent" when it
  // holds no agent object.
  if (refusal == Refusal::notActiveAgentOk && reason == QLatin1String("not active agent"))
    co_return data;
  throw UserCallError(reason);
}

// The activity key of a history entry by its type.
QString activityForType(const QString& type) {
  static const std::pair<const char*, const char*> keys[] = {
      {"referral", "history_user_signup"},
      {"redeem", "history_redeem"},
      {"redeem_sc", "history_redeem"},
      {"redeem_usdt", "history_withdraw"},
      {"referee_buy", "referee_buy_desc"},
      {"adjustment", "point_adjustment_desc"},
      {"redeem_lucky_spin", "history_lucky_spin_redeem"},
      {"reward_lucky_spin", "history_lucky_spin_reward"},
  };
  for (const auto& [t, key] : keys)
    if (type == QLatin1String(t)) return QString::fromLatin1(key);
  // An unknown type serves as its own key: "redeem_sc" gives "history_redeem", but "abc" stays
  // "abc".
  return type;
}

}  // namespace

// --- records --------------------------------------------------------------------------------

AgentStatus AgentStatus::fromJson(const Json& map) {
  AgentStatus a;
  a.id = textOf(map, "id");
  a.uid = textOf(map, "uid");
  a.email = textOf(map, "email");
  a.walletAddress = textOf(map, "usdt_wallet_address");
  a.status = textOf(map, "status");
  a.activatedAt = textOf(map, "activated_at");
  return a;
}

AgentStatus AgentStatus::withEmail(const std::optional<QString>& newEmail) const {
  AgentStatus copy = *this;
  // No value keeps the present email, while an empty string given here replaces it.
  if (newEmail) copy.email = *newEmail;
  return copy;
}

WithdrawalOption WithdrawalOption::fromJson(const Json& map) {
  WithdrawalOption o;
  o.id = textOf(map, "id");
  // Accepts whole numbers only: "12" is read, while "", "12.5" and numbers beyond 64 bits give
  // none.
  auto whole = [](const QString& text) -> std::optional<qint64> {
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
  };
  o.points = whole(optionalText(map, "points").value_or(QStringLiteral("0"))).value_or(0);
  std::optional<qint64> units = whole(textOf(map, "amount"));
  // "rmb" is read only when "amount" is missing or not a whole number; an amount of "0" is
  // readable and stands.
  if (!units) units = whole(optionalText(map, "rmb").value_or(QStringLiteral("0")));
  constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 100;
  // The amount is stored in hundredths, so "15" becomes 1500. Values whose product would overflow
  // qint64 become 0, as do unreadable ones.
  o.amount = units && *units <= kLimit && *units >= -kLimit ? *units * 100 : 0;
  o.currency = optionalText(map, "currency");
  return o;
}

// --- requests -------------------------------------------------------------------------------

QCoro::Task<Json> requestAgentStatus(QString token) {
  return requestList(QStringLiteral("/api/v3/user/agent/status"), std::nullopt, std::move(token),
                     Refusal::notActiveAgentOk);
}
QCoro::Task<Json> requestStoreCredits(QString token) {
  return requestList(QStringLiteral("/api/v3/store_credit/get"), std::nullopt, std::move(token),
                     Refusal::fails);
}
QCoro::Task<Json> requestUserCoupons(QString token) {
  return requestList(QStringLiteral("/api/v3/user/coupon/get"), std::nullopt, std::move(token),
                     Refusal::fails);
}
QCoro::Task<Json> requestPointsHistory(QString token) {
  // The one request here with a legacy path for pickApiPath to choose from, and the one whose
  // status is not tested.
  return requestList(QStringLiteral("/api/v3/user/points_history"),
                     QStringLiteral("/api/app/user/points_history"), std::move(token),
                     Refusal::notTested);
}
QCoro::Task<Json> requestWithdrawalOptions(QString token) {
  return requestList(QStringLiteral("/api/v3/user/usdt/withdrawal-options"), std::nullopt,
                     std::move(token), Refusal::fails);
}

// --- readers --------------------------------------------------------------------------------

namespace {

// A normalised entry and its instant (milliseconds since the epoch; none without a readable
// "created"), which orders the list without reading the entry's date text back.
struct DatedEntry {
  std::optional<qint64> instant;
  Json item;
};

// `zone`: the system's zone, looked up once for a whole list (each local-time conversion of
// its own would ask the C library, which reads the zone file's state again every time).
DatedEntry normalizedDatedEntry(const Json& entry, const QString& language, const QTimeZone& zone) {
  DatedEntry out{std::nullopt, entry};
  Json& item = out.item;
  const std::optional<QString> created = optionalText(entry, "created");
  const std::optional<QDateTime> instant = created ? parseServerInstant(*created) : std::nullopt;
  if (instant) {
    // An invalid system zone falls back to Qt's own local-time conversion.
    const QDateTime local = zone.isValid() ? instant->toTimeZone(zone) : instant->toLocalTime();
    item["date"] = toStd(isoDateTimeText(local));
  } else {
    // Written as null rather than left out, so the key is present and a "date" sent by the server
    // does not remain.
    item["date"] = Json();
  }
  if (instant) out.instant = instant->toMSecsSinceEpoch();
  const Json& desc = memberOf(entry, "desc");
  if (!desc.is_null()) {
    // Stays null unless "desc" is an object or text that parses to one, which is what the test
    // further down checks.
    Json object;
    if (desc.is_object()) {
      object = desc;
    } else {
      const QString text = textForm(desc);
      if (text.startsWith(QLatin1Char('{'))) {
        // Not a JSON object: neither an activity item nor extra entries.
        const Json parsed = parseJson(text.toUtf8());
        if (parsed.is_object()) object = parsed;
      } else {
        item["activityItem"] = toStd(text);
      }
    }
    if (object.is_object()) {
      item["activityItem"] = toStd(localizedValue(memberOf(object, "name"), language));
      // Copied after the name is set, so the description's own keys override those of the entry,
      // including "type" and "activityItem". The sort instant was taken before and is not
      // affected.
      for (auto it = object.begin(); it != object.end(); ++it) item[it.key()] = it.value();
    }
  }
  // Read from the merged item, not from the entry, because the description may have supplied the
  // type.
  QString type = textOf(item, "type");
  // Only a missing or null type is replaced; an empty string from the server stays empty.
  if (type.isEmpty() && memberOf(item, "type").is_null()) {
    type = QStringLiteral("not_applicable");
    item["type"] = toStd(type);
  }
  // An activity already present wins. An entry without a type gets "not_applicable" here as well,
  // since the table has no such key.
  if (memberOf(item, "activity").is_null()) item["activity"] = toStd(activityForType(type));
  return out;
}

}  // namespace

Json normalizedHistoryEntry(const Json& entry, const QString& language) {
  return normalizedDatedEntry(entry, language, QTimeZone::systemTimeZone()).item;
}

Json pointsHistoryFrom(const Json& data, const QString& language) {
  std::vector<DatedEntry> dated;
  const Json& list = memberOf(data, "points_histories");
  // A missing or non-array list gives an empty history, and elements that are not objects are
  // skipped.
  if (list.is_array()) {
    dated.reserve(list.size());
    const QTimeZone zone = QTimeZone::systemTimeZone();
    for (const Json& e : list)
      if (e.is_object()) dated.push_back(normalizedDatedEntry(e, language, zone));
  }
  // Newest first; entries without a date after the dated ones.
  std::stable_sort(dated.begin(), dated.end(), [](const DatedEntry& a, const DatedEntry& b) {
    // An undated entry never sorts before another, which keeps the ordering strict. Instants 100,
    // none, 300 come out as 300, 100, none; equal instants keep the server's order.
    if (!a.instant) return false;
    if (!b.instant) return true;
    return *a.instant > *b.instant;
  });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(dated.size());
  for (DatedEntry& entry : dated) out.push_back(std::move(entry.item));
  return out;
}

QList<StoreCredit> sortedStoreCredits(QList<StoreCredit> credits) {
  // Moves the "enable" credits to the front and keeps the order inside both groups: used A, enable
  // B, used C, enable D becomes B, D, A, C.
  std::stable_partition(credits.begin(), credits.end(),
                        [](const StoreCredit& c) { return c.state == QLatin1String("enable"); });
  return credits;
}

// --- the loads of the user model ------------------------------------------------------------

QCoro::Task<ListLoad> AppUserModel::loadList(QString key, std::optional<Milliseconds> maxAge,
                                             bool keepFetchTime, ListRequest request,
                                             ListStore store) {
  // The model can be destroyed while the request is awaited, so everything after it goes through
  // this pointer. The shared client is held separately and outlives the model.
  QPointer<AppUserModel> self(this);
  std::shared_ptr<BackendApiClient> client = api();
  FreshnessOptions fresh;
  fresh.maxAge = maxAge;
  fresh.useServerStamp = false;
  if (!client || !client->needsRefresh(key, fresh)) co_return ListLoad::skipped;
  // Set before the first wait. Each later exit must release the mark, except after a change of
  // user, when it is no longer this load's to touch.
  client->setInFlight(key, true);
  const quint64 generation = listGeneration_;
  const QString token = user_ ? user_->token : QString();
  std::exception_ptr failure;
  try {
    const Json data = co_await request(token);
    // An answer for the user before a change of user is dropped (clearAccountData).
    if (self && self->listGeneration_ == generation) store(*self, data);
  } catch (...) {
    // Kept for later, so that the marks are settled before the error is handled.
    failure = std::current_exception();
  }
  if (!self) {
    client->setInFlight(key, false);
    co_return ListLoad::failed;
  }
  // The marks belong to the new user now: clearAccountData reset them.
  if (self->listGeneration_ != generation) co_return ListLoad::skipped;
  // A failed load leaves the fetch time alone. Callers pass keepFetchTime as false when a success
  // should not be recorded either, as loadPointsHistory does.
  if (!failure && keepFetchTime) client->markFetched(key);
  client->setInFlight(key, false);
  if (failure) {
    self->handleApiError(failure);
    co_return ListLoad::failed;
  }
  // Emitted last, so listeners find the new list in place and the load no longer in flight.
  Q_EMIT self->changed();
  co_return ListLoad::loaded;
}

// The request and the store step are built as values before the call: a temporary in a
// coroutine's arguments is what g++ 12 gets wrong (docs/architecture.md, coroutines).
QCoro::Task<ListLoad> AppUserModel::loadAgentStatus(std::optional<Milliseconds> maxAge) {
  ListRequest request = requestAgentStatus;
  // The counter is captured when the load is called. If it is 4 then and setAgentStatus raises it
  // to 5 during the request, the older answer is dropped instead of overwriting the newer status.
  ListStore store = [changes = agentStatusChanges_](AppUserModel& model, const Json& data) {
    if (model.agentStatusChanges_ != changes) return;
    const Json& agent = memberOf(data, "agent");
    // An answer without an agent object clears the stored status.
    model.setAgentStatus(agent.is_object() ? std::optional(AgentStatus::fromJson(agent))
                                           : std::nullopt);
  };
  return loadList(kAgentStatusKey, maxAge, true, std::move(request), std::move(store));
}

QCoro::Task<ListLoad> AppUserModel::loadStoreCredits(std::optional<Milliseconds> maxAge) {
  ListRequest request = requestStoreCredits;
  ListStore store = [](AppUserModel& model, const Json& data) {
    model.setStoreCredits(parseJsonList(memberOf(data, "credits"), StoreCredit::fromJson));
  };
  return loadList(kStoreCreditsKey, maxAge, true, std::move(request), std::move(store));
}

QCoro::Task<ListLoad> AppUserModel::loadUserCoupons() {
  ListRequest request = requestUserCoupons;
  ListStore store = [](AppUserModel& model, const Json& data) {
    // Both lists are parsed before either is assigned, so an exception in the second leaves the
    // two stored lists as they were.
    QList<Coupon> unused = parseJsonList(memberOf(data, "unused_coupons"), Coupon::fromJson);
    QList<Coupon> used = parseJsonList(memberOf(data, "used_coupons"), Coupon::fromJson);
    model.unusedCoupons_ = std::move(unused);
    model.usedCoupons_ = std::move(used);
  };
  return loadList(kUserCouponsKey, std::nullopt, true, std::move(request), std::move(store));
}

QCoro::Task<ListLoad> AppUserModel::loadPointsHistory() {
  ListRequest request = requestPointsHistory;
  ListStore store = [](AppUserModel& model, const Json& data) {
    // The language is read when the answer arrives, and the localised names are stored in it as
    // plain text. A later language change does not alter them until the history is loaded again.
    model.pointsHistory_ = pointsHistoryFrom(data, service<LocaleModel>().language());
  };
  return loadList(kPointsHistoryKey, std::nullopt, false, std::move(request), std::move(store));
}

QCoro::Task<ListLoad> AppUserModel::loadWithdrawalOptions(std::optional<Milliseconds> maxAge) {
  ListRequest request = requestWithdrawalOptions;
  ListStore store = [](AppUserModel& model, const Json& data) {
    model.withdrawalOptions_ = parseJsonList(memberOf(data, "options"), WithdrawalOption::fromJson);
  };
  return loadList(kWithdrawalOptionsKey, maxAge, true, std::move(request), std::move(store));
}

void AppUserModel::setAgentStatus(std::optional<AgentStatus> status) {
  // Fills a missing email from the signed-in user; an email in the status itself is kept.
  if (status && status->email.isEmpty() && user_ && user_->email && !user_->email->isEmpty())
    status = status->withEmail(*user_->email);
  agentStatus_ = std::move(status);
  // Counts clearing as a change too, so that a request already under way cannot bring back an old
  // status.
  ++agentStatusChanges_;
  // Analytics may be absent. When it is there, its default parameter follows the status, with JSON
  // null for none.
  if (auto analyticsService = analytics())
    analyticsService->setDefaultParameters(
        Json{{"agent_status", agentStatus_ ? Json(toStd(agentStatus_->status)) : Json()}});
}

void AppUserModel::setStoreCredits(QList<StoreCredit> credits) {
  // Sorting in the setter keeps the usable cards first in the stored list, whoever supplies the
  // credits.
  storeCredits_ = sortedStoreCredits(std::move(credits));
}

}  // namespace app
