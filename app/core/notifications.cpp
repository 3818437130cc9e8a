/*
 * Shows desktop notifications at set times and brings taps on them to one handler.
 * initNotifications hands handleNotificationTap to the facility, which calls it with the id and
 * payload of a clicked notice; the tap that launched the application takes the same path through
 * handleLaunchNotification. The handler and the first answer are held as services, so they are
 * shared by the free functions here.
 */
#include "notifications.h"

#include "core_settings.h"

#include "preference_store.h"
#include "service_locator.h"

#include "platform/notifications/notifications.h"

#include <limits>
#include <stdexcept>

namespace app {

namespace {

// Answers true, so initialisation succeeds where no facility is registered; the remaining calls
// keep the base class's defaults, which show nothing.
class NoNotifications final : public LocalNotifications {
 public:
  QCoro::Task<std::optional<bool>> initialize(std::function<void(NotificationResponse)>) override {
    co_return true;
  }
};

// The tap callback the shell set.
struct NotificationTapHandler {
  std::function<void(NotificationResponse)> handler;
};

// The activation handler undoes this by skipping the six characters of the prefix: "local-42"
// gives 42.
QString identifierOf(qint64 id) { return QStringLiteral("local-") + QString::number(id); }

}  // namespace

DesktopLocalNotifications::DesktopLocalNotifications(
    std::shared_ptr<platform::notifications::NotificationCenter> center)
    : center_(std::move(center)), timers_(std::make_unique<QObject>()) {
  center_->setActivationHandler([this](const QString& identifier) {
    if (!identifier.startsWith(QLatin1String("local-")) || !onTap_) return;
    bool ok = false;
    const qint64 id = identifier.mid(6).toLongLong(&ok);
    if (ok) onTap_(NotificationResponse{id, payloads_.value(id)});
  });
}

// The handler captured `this`; clearing it keeps a centre that lives on from calling a destroyed
// object.
DesktopLocalNotifications::~DesktopLocalNotifications() { center_->setActivationHandler({}); }

QCoro::Task<std::optional<bool>> DesktopLocalNotifications::initialize(
    std::function<void(NotificationResponse)> onTap) {
  onTap_ = std::move(onTap);
  co_return true;
}

void DesktopLocalNotifications::schedule(qint64 id, std::optional<QString> title,
                                         std::optional<QString> body, QDateTime at, QString payload,
                                         std::function<void()> onShown) {
  if (id < std::numeric_limits<qint32>::min() || id > std::numeric_limits<qint32>::max())
    throw std::out_of_range("notification id beyond 32 bits");
  // One id has at most one pending timer. The QPointer is null once its timer is gone, so that
  // timer is not deleted twice.
  if (auto old = pending_.take(id)) delete old.data();
  // A time five minutes past gives -300000 ms, which is raised to 0.
  const qint64 delayMs = std::max<qint64>(0, clock().now().msecsTo(at));
  payloads_.insert(id, payload);
  auto show = [this, id, title, body, onShown] {
    // Removed before onShown runs, so that a new schedule of the same id made there keeps its
    // entry.
    pending_.remove(id);
    center_->add({identifierOf(id), title.value_or(QString()), body.value_or(QString())});
    if (onShown) onShown();
  };
  pending_.insert(id, singleShot(Milliseconds(delayMs), timers_.get(), show));
}

void DesktopLocalNotifications::cancel(qint64 id) {
  if (auto old = pending_.take(id)) delete old.data();
  center_->remove(identifierOf(id));
}

QList<qint64> DesktopLocalNotifications::pendingIds() const { return pending_.keys(); }

LocalNotifications& localNotifications() {
  return serviceOr<LocalNotifications, NoNotifications>();
}

std::optional<bool> notificationInitResult() { return service<NotificationInitResult>().value; }

void setNotificationTapHandler(std::function<void(NotificationResponse)> handler) {
  service<NotificationTapHandler>().handler = std::move(handler);
}

QCoro::Task<> initNotifications(bool force) {
  // A false answer does not end the attempts; after a true one even `force` does nothing.
  if (notificationInitResult().value_or(false)) co_return;
  if (!force) {
    auto prefs = ServiceLocator::instance().find<PreferenceStore>();
    bool agreed = false;
    try {
      // Without a preference store, or with a value of the wrong type, the policy counts as not
      // agreed.
      agreed = prefs && prefs->get(pref::kPrivacyPolicyAgreed);
    } catch (const PreferenceTypeError&) {
      agreed = false;
    }
    if (!agreed) co_return;
  }
  try {
    const std::optional<bool> answer =
        co_await localNotifications().initialize(handleNotificationTap);
    service<NotificationInitResult>().value = answer.value_or(false);
  } catch (...) {
    // Left unchanged, so a later call tries again.
  }
}

QCoro::Task<> handleLaunchNotification() {
  std::optional<NotificationResponse> response;
  try {
    response = co_await localNotifications().launchResponse();
  } catch (...) {
  }
  // The handler must be set before this runs, since a tap without one is dropped.
  if (response) handleNotificationTap(*response);
}

void handleNotificationTap(const NotificationResponse& response) {
  // A copy: the handler may set another while it runs.
  const auto handler = service<NotificationTapHandler>().handler;
  if (handler) handler(response);
}

}  // namespace app
