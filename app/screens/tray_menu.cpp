#include "tray_menu.h"
#include "screens_logging.h"

#include "app/core/async.h"
#include "app/core/brand_assets.h"
#include "app/core/clock.h"
#include "app/core/connection_state.h"
#include "app/core/locale_model.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/session_trail.h"
#include "app/core/startup.h"
#include "app/core/window_manager.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QQuickWindow>

namespace app {

namespace {

const QString kStatusKey = QStringLiteral("status");
const QString kShowKey = QStringLiteral("show");
const QString kHideKey = QStringLiteral("hide");
const QString kQuitKey = QStringLiteral("quit");

QString errorTextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

std::shared_ptr<ConnectionService> connection() {
  return ServiceLocator::instance().find<ConnectionService>();
}

void endApplication(int code) { registeredOrDefault<QuitSteps>()->endApplication(code); }

}  // namespace

void QuitSteps::endApplication(int exitCode) { QCoreApplication::exit(exitCode); }

QCoro::Task<> QuitSteps::flushStorage() { return flushBufferedProdLog(); }

void logTrayError(const QString& error) {
  qCDebug(lcScreens).noquote() << QStringLiteral("Tray error: ") + error;
}

QString TrayMenu::statusText() const {
  const LocaleModel& locale = service<LocaleModel>();
  const auto service = connection();
  if (!service || !service->tunnelUp())
    return locale.translate(QStringLiteral("tray_status_disconnected"));
  const QString region = nodeState().selection().value(QStringLiteral("region")).toString();
  QString regionName;
  if (!region.isEmpty()) {
    LocaleModel::Lookup lookup;
    lookup.defaultText = region;
    regionName = locale.translateFirst({region, regionCountryCode(region)}, lookup);
  }
  QStringList keys;
  const bool unverified = service->internetState() < 1;
  if (unverified && service->internetTestRuns() > 0)
    keys << QStringLiteral("tray_status_validating");
  if (unverified) keys << QStringLiteral("tray_status_internet_unverified");
  keys << QStringLiteral("tray_status_connected");
  LocaleModel::Lookup lookup;
  lookup.params.insert(QStringLiteral("region"), regionName);
  return locale.translateFirst(keys, lookup);
}

void TrayMenu::watchConnection() {
  const auto service = connection();
  if (!service || watched_ == service.get()) return;
  watched_ = service.get();
  upSeen_ = service->tunnelUp();
  internetSeen_ = service->internetState();
  ConnectionService* raw = service.get();
  QObject::connect(raw, &ConnectionService::changed, raw, [this, raw] {
    if (raw->tunnelUp() == upSeen_ && raw->internetState() == internetSeen_) return;
    upSeen_ = raw->tunnelUp();
    internetSeen_ = raw->internetState();
    refreshTrayBranding();
  });
}

QCoro::Task<> TrayMenu::refresh() {
  watchConnection();
  try {
    if (!service<AppRouter>().rootContext()) co_return;
    const bool visible = service<WindowManager>().isVisible();
    const std::shared_ptr<LocaleModel> locale = heldService<LocaleModel>();
    const QString status = statusText();
    QList<TrayMenuItem> menu{{kStatusKey, status, false},
                             {},
                             {kShowKey, locale->translate(QStringLiteral("tray_show"))}};
    if (visible) menu.append({kHideKey, locale->translate(QStringLiteral("tray_hide"))});
    menu.append(TrayMenuItem{});
    menu.append({kQuitKey, locale->translate(QStringLiteral("tray_quit"))});
    lastMenu_ = menu;
    co_await tray().setContextMenu(menu);
    LocaleModel::Lookup lookup;
    lookup.params.insert(QStringLiteral("app_name"), locale->appName());
    lookup.params.insert(QStringLiteral("connection_status"), status);
    lookup.defaultText = locale->appName() + QStringLiteral(" ( ") + status + QStringLiteral(" )");
    const QString tip = locale->translate(QStringLiteral("tray_tooltip"), lookup);
    co_await tray().setToolTip(tip);
  } catch (...) {
    logTrayError(errorTextOf(std::current_exception()));
  }
}

QCoro::Task<> TrayMenu::showMainWindow() {
  try {
    WindowManager& wm = service<WindowManager>();
    if (QQuickWindow* window = wm.window();
        window && (window->windowStates() & Qt::WindowMinimized))
      window->showNormal();
    wm.focus();
  } catch (...) {
    logTrayError(errorTextOf(std::current_exception()));
  }
  co_await refresh();
}

QCoro::Task<> TrayMenu::hideMainWindow() {
  try {
    service<WindowManager>().hide();
  } catch (...) {
    logTrayError(errorTextOf(std::current_exception()));
  }
  co_await refresh();
}

QCoro::Task<> TrayMenu::quitApplication() {
  if (quitting_) co_return;  // one-way: a second quit joins the first
  quitting_ = true;
  // The fallback: whatever hangs below, the application ends after 30 s.
  // One end per quit: the sequence's own and the fallback share a flag.
  auto ended = std::make_shared<bool>(false);
  auto endOnce = [ended] {
    if (std::exchange(*ended, true)) return;
    endApplication(0);
  };
  singleShot(std::chrono::duration_cast<Milliseconds>(kQuitFallback), nullptr, endOnce);
  const QString line = QStringLiteral("qt");
  qCInfo(lcScreens).noquote() << line;
  co_await prodLogWritten();  // the quit line reaches the disk before the application ends
  std::exception_ptr failure;
  try {
    hideMainWindow();
    if (const auto service = connection()) co_await service->disconnect();
    QCoro::Task<> flush = registeredOrDefault<QuitSteps>()->flushStorage();
    QCoro::Task<bool> flushed =
        awaitWithin(std::move(flush), std::chrono::duration_cast<Milliseconds>(kFlushCap));
    QCoro::Task<bool> marked = awaitWithin(service<SessionTrail>().markClean(),
                                           std::chrono::duration_cast<Milliseconds>(kTrailCap));
    co_await flushed;
    co_await marked;
    service<WindowManager>().destroy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logTrayError(errorTextOf(failure));
  // Both ways end through the host's quit, so its termination handler still stops the tunnel
  // back end and tells the helper, also after a failed step.
  endOnce();
}

void TrayMenu::onTrayMenuItemClick(const QString& key) {
  // Only entries of the menu handed over last can be clicked (a stale menu's are ignored).
  const bool known = std::any_of(lastMenu_.begin(), lastMenu_.end(), [&](const TrayMenuItem& i) {
    return !i.isSeparator() && i.enabled && i.key == key;
  });
  if (!known) return;
  if (key == kShowKey)
    showMainWindow();
  else if (key == kHideKey)
    hideMainWindow();
  else if (key == kQuitKey)
    quitApplication();
}

void TrayMenu::onTrayIconMouseDown() { showMainWindow(); }

QString trayIconTemplate() {
  const auto service = connection();
  const bool verified = service && service->state() == ConnectionService::State::Verified;
  return QStringLiteral("assets/images/alias/{{source}}/app_icon") +
         (verified ? QStringLiteral("_check") : QString()) + QStringLiteral(".png");
}

QCoro::Task<> updateTrayIcon() {
  try {
    const QString path = QStringLiteral(":/") + resolveAssetOrIcon(trayIconTemplate());
    co_await tray().setIcon(path);
  } catch (...) {
    logTrayError(errorTextOf(std::current_exception()));
  }
}

void refreshTrayBranding() {
  updateTrayIcon();
  service<TrayMenu>().refresh();
}

namespace {

// The tray owns its listener; this forwards to the process's one menu.
class TrayMenuForwarder final : public TrayListener {
 public:
  void onTrayMenuItemClick(const QString& key) override {
    service<TrayMenu>().onTrayMenuItemClick(key);
  }
  void onTrayIconMouseDown() override { service<TrayMenu>().onTrayIconMouseDown(); }
};

// The application's quit request (QCoreApplication::quit, which the host sends on SIGTERM and
// SIGINT) runs the quit sequence, so that such an end is as clean as the tray's Quit: the
// request is held and the sequence ends the application itself. A request while the sequence
// runs goes through at once.
class QuitRequestFilter final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
    if (service<TrayMenu>().quitting()) return false;
    event->ignore();
    service<TrayMenu>().quitApplication();
    return true;
  }
};

// The tray's listener and icon in the start-up's window set-up.
class TrayMenuParts final : public TrayParts {
 public:
  std::unique_ptr<TrayListener> makeTrayListener() override {
    return std::make_unique<TrayMenuForwarder>();
  }
  void updateTrayIcon() override { app::updateTrayIcon(); }
};

}  // namespace

namespace {
// The locale model whose new texts the menu follows, and whether its refresh is queued; held by
// the locator.
struct TrayTextFollow {
  QPointer<LocaleModel> model;
  bool pending = false;
};
}  // namespace

void installTrayMenu(ServiceLocator& locator) {
  if (auto* application = QCoreApplication::instance()) {
    static QPointer<QObject> filter;
    if (!filter) {
      filter = new QuitRequestFilter;
      filter->setParent(application);
      application->installEventFilter(filter);
    }
  }
  if (!locator.isRegistered<TrayParts>())
    locator.registerSingleton<TrayParts>(std::make_shared<TrayMenuParts>());
  // New texts (the shipped table of the language loaded, a translation download) reach the
  // menu: one refresh per turn of the event loop however many notifications came.
  TrayTextFollow& follow = service<TrayTextFollow>();
  if (follow.model == &service<LocaleModel>()) return;
  follow.model = &service<LocaleModel>();
  QObject::connect(&service<LocaleModel>(), &LocaleModel::changed, &service<LocaleModel>(), [] {
    if (std::exchange(service<TrayTextFollow>().pending, true)) return;
    QMetaObject::invokeMethod(
        &service<LocaleModel>(),
        [] {
          service<TrayTextFollow>().pending = false;
          service<TrayMenu>().refresh();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace app
