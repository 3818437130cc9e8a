/*
 * Turns the remote notification list into scheduled desktop notifications and keeps a stored map
 * of marks, from notification id to a boolean. True marks a delayed notification, which every
 * scheduling run cancels and plans anew; false marks one that was shown or pushed, which keeps a
 * one-time entry with that id from coming again. Scheduling first applies the rules, which save
 * the marks, then reads the marks back to cancel, then plans the entries that passed. A tap opens
 * the link carried as payload, and a repeating timer refreshes the remote configuration.
 */
#include "local_notifications.h"

#include "shell_logging.h"
#include "shell_settings.h"

#include "menus.h"
#include "shell_services.h"
#include "state_providers.h"

#include "app/backend/api_client.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QPointer>
#include <QSet>

namespace app {

namespace {

NotificationServiceState& serviceState() { return service<NotificationServiceState>(); }

std::shared_ptr<PreferenceStore> prefs() {
  return ServiceLocator::instance().find<PreferenceStore>();
}

// The marks; an unreadable value throws when `strict`, else counts as empty.
Json readMarks(bool strict) {
  // A missing store or a missing value gives an empty object even when strict; only a failed read
  // or a value that is no object is treated as unreadable.
  auto store = prefs();
  std::optional<QString> text;
  try {
    if (store) text = store->find(pref::kStoredNotifications);
  } catch (...) {
    if (strict) throw;
  }
  if (!text) return Json::object();
  const Json marks = parseJson(text->toUtf8());
  if (marks.is_object()) return marks;
  if (strict) throw AppError("storedNotifications is not an object");
  return Json::object();
}

QCoro::Task<> saveMarks(Json marks) {
  auto store = prefs();
  if (!store) co_return;
  co_await store->set(pref::kStoredNotifications, QString::fromStdString(marks.dump()));
}

// Strings come back without JSON quotes, so the number 5 and the text "5" give the same text and
// therefore the same notification id.
QString scalarText(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QStringLiteral("null");
  return QString::fromStdString(v.dump());
}

// A single value counts as a list of one, so a rule may be written with or without brackets.
QVariantList tokenList(const Json& v) {
  QVariantList out;
  if (v.is_array()) {
    for (const Json& e : v) out << QVariant(scalarText(e));
  } else {
    out << QVariant(scalarText(v));
  }
  return out;
}

// A time bound: integer text (milliseconds) or a date-time text; none when unreadable.
std::optional<QDateTime> readTime(const Json& v) {
  // Integer text is tried first, so a text of digits alone is always taken as milliseconds and
  // never reaches the date parser.
  const QString text = scalarText(v).trimmed();
  bool ok = false;
  const qint64 ms = text.toLongLong(&ok);
  if (ok) return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  return parseServerTime(text);
}

std::optional<QString> optionalText(const Json& entry, const char* key) {
  if (!entry.contains(key) || entry[key].is_null()) return std::nullopt;
  return scalarText(entry[key]);
}

// Case does not matter, and any unit not listed here, an empty one included, counts as days.
qint64 unitSeconds(const QString& unit) {
  const QString u = unit.toLower();
  if (u == QLatin1String("h") || u == QLatin1String("hour") || u == QLatin1String("hours"))
    return 3600;
  if (u == QLatin1String("m") || u == QLatin1String("min") || u == QLatin1String("minute") ||
      u == QLatin1String("minutes"))
    return 60;
  if (u == QLatin1String("s") || u == QLatin1String("sec") || u == QLatin1String("second") ||
      u == QLatin1String("seconds"))
    return 1;
  return 86400;
}

void logEvent(const QString& name, Json params) {
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->logEvent(name, std::move(params));
}

}  // namespace

bool isBackgroundRun() { return serviceState().backgroundRun; }
void setBackgroundRun(bool background) { serviceState().backgroundRun = background; }

// Integer text is its own id and other text is hashed. rememberPushedNotification derives ids the
// same way, so a pushed notification and a list entry with the same id meet at one mark.
qint64 NotificationService::notificationId(const Json& value) {
  const QString text = scalarText(value);
  bool ok = false;
  const qint64 n = text.toLongLong(&ok);
  if (ok) return n;
  return stringBucket(text, 2147483648LL);
}

// Returns the entries to schedule now, in list order. One malformed entry throws, which empties
// the whole result and skips saving, so the stored marks stay as they were. An entry that merely
// fails a rule is left out alone.
QCoro::Task<QVariantList> NotificationService::applyNotificationRules(QString listText) {
  QVariantList out;
  try {
    const Json list = parseJson(listText.toUtf8());
    if (!list.is_array()) throw AppError("notification_list is not a list");
    Json marks = readMarks(false);
    UserModel& user = userModel();
    if (isBackgroundRun()) co_await user.ready();
    const QDateTime now = clock().now();
    for (const Json& entry : list) {
      if (!entry.is_object()) throw AppError("a notification entry is not an object");
      // Entries without an id all get the id of the text "null" and so share one mark.
      const Json idValue = entry.contains("id") ? entry["id"] : Json("null");
      const qint64 id = notificationId(idValue);
      const std::string idKey = std::to_string(id);
      // A truthy value skips the entry but keeps its mark, so a delayed notification already
      // planned is still cancelled by the next scheduling run. "remove" also forgets the mark, so
      // a one-time id may show again later. Any other value lets the entry go on to the checks
      // below.
      if (entry.contains("disabled")) {
        const QString disabled = scalarText(entry["disabled"]).toLower();
        if (isTruthy(std::optional<QString>(disabled))) continue;
        if (disabled == QLatin1String("remove")) {
          marks.erase(idKey);
          continue;
        }
      }
      if (isOutsideVersionRange(optionalText(entry, "max_version"),
                                optionalText(entry, "min_version")))
        continue;
      const bool delayed = entry.contains("delay_time");
      if (delayed && !entry["delay_time"].is_string()) throw AppError("delay_time is not a text");
      // Only one-time entries stop at a mark, whatever its value. The pending set covers the gap
      // between scheduling and showing, when no mark exists yet. Delayed entries pass each time
      // because they are planned anew on every run.
      if (!delayed && (marks.contains(idKey) || serviceState().oneTimePending.contains(id)))
        continue;
      // Exclusion is tested first, so a user matched by both lists is left out.
      if (entry.contains("exclude") && audienceMatches(tokenList(entry["exclude"]), &user))
        continue;
      if (entry.contains("include") && !audienceMatches(tokenList(entry["include"]), &user))
        continue;
      // Both bounds are inclusive, and a bound that is present but unreadable rules the entry out
      // instead of being ignored.
      if (entry.contains("start_time")) {
        const auto start = readTime(entry["start_time"]);
        if (!start || now < *start) continue;
      }
      if (entry.contains("end_time")) {
        const auto end = readTime(entry["end_time"]);
        if (!end || *end < now) continue;
      }
      // A one-time notification is marked when it shows (so one lost at exit comes back).
      if (delayed) marks[idKey] = true;
      QVariantMap item{
          {QStringLiteral("title"),
           optionalText(entry, "title") ? QVariant(*optionalText(entry, "title")) : QVariant()},
          {QStringLiteral("payload"),
           optionalText(entry, "payload") ? QVariant(*optionalText(entry, "payload")) : QVariant()},
          {QStringLiteral("notificationId"), id}};
      if (delayed) {
        // A delay that is not an integer stays in the item as a null value: the key still tells
        // the scheduler that the entry is delayed, and the null makes it use its default count.
        bool ok = false;
        const int n = QString::fromStdString(entry["delay_time"].get<std::string>()).toInt(&ok);
        item.insert(QStringLiteral("delay_time"), ok ? QVariant(n) : QVariant());
        item.insert(QStringLiteral("delay_unit"),
                    optionalText(entry, "delay_unit").value_or(QStringLiteral("days")));
      }
      item.insert(QStringLiteral("url"),
                  optionalText(entry, "url") ? QVariant(*optionalText(entry, "url")) : QVariant());
      out << item;
    }
    // Saving must finish before the result is returned, because scheduleStoredNotifications reads
    // the marks back from the store.
    co_await saveMarks(marks);
  } catch (const std::exception& e) {
    qCDebug(lcShell).noquote() << QStringLiteral("notification rules: ") +
                                      QString::fromUtf8(e.what());
    out.clear();
  }
  co_return out;
}

QCoro::Task<bool> NotificationService::notificationsPermitted() {
  // An initialisation with no result yet counts as failed, whereas an unknown permission below
  // counts as granted. Without a desktop implementation the answer is true, so the rules still run
  // and save marks, though scheduleNotification then does nothing.
  if (!notificationInitResult().value_or(false)) co_return false;
  LocalNotifications& facility = localNotifications();
  if (!facility.hasDesktopImplementation()) co_return true;
  const std::optional<bool> enabled = co_await facility.permissionEnabled();
  co_return enabled.value_or(true);
}

void NotificationService::scheduleNotification(qint64 id, std::optional<QString> title,
                                               std::optional<QString> body, QDateTime at,
                                               QString payload, std::function<void()> onShown) {
  LocalNotifications& facility = localNotifications();
  if (!facility.hasDesktopImplementation()) return;
  facility.schedule(id, std::move(title), std::move(body), std::move(at), std::move(payload),
                    std::move(onShown));
}

QCoro::Task<> NotificationService::scheduleStoredNotifications() {
  const std::optional<QString> listText =
      service<RemoteConfig>().value(QStringLiteral("notification_list"));
  if (!listText) co_return;
  const bool permitted = co_await notificationsPermitted();
  if (!permitted) co_return;
  const QVariantList entries = co_await applyNotificationRules(*listText);
  const QDateTime now = clock().now();
  // Delays count from the stored launch time; if it is missing, unreadable or invalid, they count
  // from now.
  QDateTime base = now;
  if (auto store = prefs()) {
    try {
      if (auto text = store->find(pref::kAppLaunchTime)) {
        const QDateTime t = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (t.isValid()) base = t;
      }
    } catch (...) {
    }
  }
  Json marks;
  try {
    // The strict read stops the run here: without the marks, the notifications planned earlier
    // could not be cancelled before new ones are added.
    marks = readMarks(true);
  } catch (...) {
    co_return;
  }
  // Cancels every id marked true, including those the rules marked a moment ago, so a delayed
  // notification is replaced and one whose entry has left the list disappears. A failing cancel
  // does not keep the others from being tried.
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (!(it.value().is_boolean() && it.value().get<bool>())) continue;
    bool ok = false;
    const qint64 id = QString::fromStdString(it.key()).toLongLong(&ok);
    try {
      localNotifications().cancel(ok ? id : 0);
    } catch (...) {
    }
  }
  // One-time notifications wait until 30 seconds after launch and then follow 5 seconds apart.
  // Launched 10 seconds ago, the offset starts at 20 and the first two show after 25 and 30
  // seconds; launched long ago, it starts at 0 and they show after 5 and 10.
  qint64 offset = std::max<qint64>(0, now.secsTo(base.addSecs(30)));
  for (const QVariant& v : entries) {
    const QVariantMap e = v.toMap();
    const qint64 id = e.value(QStringLiteral("notificationId")).toLongLong();
    const QVariant title = e.value(QStringLiteral("title"));
    const std::optional<QString> titleText =
        title.isNull() ? std::nullopt : std::optional<QString>(title.toString());
    // The entry's "payload" is the text shown as the body. Its "url" travels as the notification's
    // payload, which handleNotificationTap opens.
    const QVariant body = e.value(QStringLiteral("payload"));
    const std::optional<QString> bodyText =
        body.isNull() ? std::nullopt : std::optional<QString>(body.toString());
    const QString url = e.value(QStringLiteral("url")).toString();
    try {
      if (!e.contains(QStringLiteral("delay_time"))) {
        offset += 5;
        // Inserted before scheduling, so another run in the same process does not plan this id
        // twice; a failure to schedule takes it out again.
        serviceState().oneTimePending.insert(id);
        auto onShown = [id] {
          serviceState().oneTimePending.remove(id);
          // The marks are read again at showing time, since other runs or pushed notifications may
          // have changed them after this one was planned.
          Json marksNow = readMarks(false);
          marksNow[std::to_string(id)] = false;
          runGuarded(saveMarks(marksNow));
        };
        try {
          scheduleNotification(id, titleText, bodyText, now.addSecs(offset), url, onShown);
        } catch (...) {
          serviceState().oneTimePending.remove(id);
          throw;
        }
        logEvent(QStringLiteral("notification_show"),
                 Json{{"id", id}, {"title", titleText ? Json(toStd(*titleText)) : Json()}});
      } else {
        const QVariant n = e.value(QStringLiteral("delay_time"));
        // A null count means 7. "2" with "hours" gives 2 * 3600 = 7200 seconds after the base, and
        // an unreadable count with the default unit gives 7 * 86400 = 604800.
        const qint64 count = n.isNull() ? 7 : n.toLongLong();
        const QDateTime at =
            base.addSecs(count * unitSeconds(e.value(QStringLiteral("delay_unit")).toString()));
        // With a base in the past the time may already be over; such an entry is skipped, not
        // shown late. No callback is needed, as the rules have already set its mark.
        if (at > clock().now()) scheduleNotification(id, titleText, bodyText, at, url);
      }
    } catch (const std::exception& ex) {
      // The failure is logged for this id alone, and the loop goes on with the next entry.
      qCDebug(lcShell).noquote() << QStringLiteral("notification %1 not scheduled: %2")
                                        .arg(id)
                                        .arg(QString::fromUtf8(ex.what()));
    }
  }
}

void NotificationService::handleNotificationTap(const NotificationResponse& response) {
  if (response.payload.isEmpty()) return;
  // The payload is copied into the closure because the response is only a reference, which may be
  // gone before the link has opened.
  runGuarded([payload = response.payload]() -> QCoro::Task<> {
    LinkOptions options;
    co_await linkService().openLink(payload, options);
  });
  logEvent(QStringLiteral("notification_click"), Json{{"id", response.id}, {"title", response.id}});
}

// Marks a pushed id as shown, so a one-time list entry with the same id is not scheduled
// afterwards. An invalid, null or empty id changes nothing.
QCoro::Task<> NotificationService::rememberPushedNotification(QVariant id) {
  const QString text = id.isValid() && !id.isNull() ? id.toString() : QString();
  if (text.isEmpty()) co_return;
  bool ok = false;
  qint64 n = text.toLongLong(&ok);
  if (!ok) n = stringBucket(text, 2147483648LL);
  Json marks = readMarks(false);
  marks[std::to_string(n)] = false;
  co_await saveMarks(marks);
}

void NotificationService::startConfigRefreshTimer() {
  NotificationServiceState& s = serviceState();
  if (s.backgroundRun) return;
  // A second start replaces the running timer, so two never tick side by side.
  if (s.refreshTimer) delete s.refreshTimer.data();
  s.refreshTimer = repeating(Milliseconds(60000), &s.timers, [] {
    RefreshOptions options;
    // The frequency is in minutes and is read at each tick, so a new value applies without a
    // restart: 30 gives 1800000 ms. Widening to qint64 first keeps a large value from overflowing
    // an int.
    options.maxAge = Milliseconds(qint64(service<RemoteConfig>().scheduleFrequency) * 60000);
    runGuarded([options]() -> QCoro::Task<> { co_await BackendRemoteConfig::refresh(options); });
  });
}

bool NotificationService::configRefreshTimerActive() {
  return !serviceState().refreshTimer.isNull();
}

void NotificationService::install() {
  setNotificationTapHandler([](NotificationResponse r) { handleNotificationTap(r); });
}

}  // namespace app
