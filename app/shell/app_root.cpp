/*
 * Ties process-wide services to the root view for as long as the view's state lives. The
 * constructor starts the router; init() then connects links, window events and language changes,
 * and registers the disposers that cut those connections again. Splash and window visibility are
 * held in the shared RootStatus, so QML bindings and AppRootState read the same value. The storage
 * notice works apart from the view state: it follows the status notifier, but can open only after
 * setView() has given the router a root context.
 */
#include "app_root.h"

#include "shell_settings.h"

#include "app_links.h"
#include "dialogs.h"
#include "router.h"
#include "shell_logging.h"
#include "state_providers.h"
#include "theme.h"

#include "app/core/app_status.h"
#include "app/core/locale_model.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/window_manager.h"
#include "platform/applinks/app_links.h"

#include <QQmlEngine>
#include <QQuickWindow>

namespace app {

// ---- RootStatus ----

RootStatus* RootStatus::create(QQmlEngine*, QJSEngine*) {
  RootStatus* s = &service<RootStatus>();
  // The locator keeps the object. Without this call the QML engine would take ownership of what
  // create() returns and delete it together with itself.
  QQmlEngine::setObjectOwnership(s, QQmlEngine::CppOwnership);
  return s;
}

void RootStatus::hideSplash() {
  if (!splashShowing_) return;
  splashShowing_ = false;
  // One signal serves all three properties, because animationsEnabled is derived from both flags:
  // with the window hidden, dropping the splash also turns animations off.
  Q_EMIT changed();
}

void RootStatus::setWindowVisible(bool visible) {
  // Repeats are swallowed here, so "minimize" followed by "hide" notifies the bindings once.
  if (windowVisible_ == visible) return;
  windowVisible_ = visible;
  Q_EMIT changed();
}

// ---- AppRootState ----

AppRootState::AppRootState(QObject* parent) : ScreenState(parent) {
  // Created with the state: the visibility flag (true) and the router.
  service<RootStatus>().setWindowVisible(true);
  service<AppRouter>().start();
}

AppRootState::~AppRootState() { dispose(); }

bool AppRootState::windowVisible() const { return service<RootStatus>().windowVisible(); }

void AppRootState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  service<AppRouter>().setRootContext(view);
  Q_EMIT viewChanged();
}

void AppRootState::init() {
  setUpAppLinks();
  windowEvents_ = connect(&service<WindowManager>(), &WindowManager::windowEvent, this,
                          &AppRootState::onWindowEvent);
  // With no window yet, the value true set by the constructor stands.
  if (service<WindowManager>().window())
    service<RootStatus>().setWindowVisible(service<WindowManager>().isVisible());
  languageChanges_ = connect(&service<LocaleModel>(), &LocaleModel::changed, this,
                             &AppRootState::onLanguageChanged);
  // The signal reports later changes only, so the current language is applied once by hand.
  onLanguageChanged();
  // The root makes the bookmark store for every view below and loads it once the start-up has
  // applied the configuration and resolved the API host: the default bookmarks and the logos
  // come from there, and a first run has neither before.
  bookmarkStore();
  runGuarded([]() -> QCoro::Task<> {
    // The shared pointer lives in the coroutine and keeps the router alive across the wait.
    const std::shared_ptr<AppRouter> router = heldService<AppRouter>();
    co_await router->initDone();
    co_await bookmarkStore().load();
  });
  if (auto prefs = ServiceLocator::instance().find<PreferenceStore>())
    runGuarded([prefs]() -> QCoro::Task<> {
      co_await prefs->set(pref::kLastInterstitialAdOpened, false);
    });

  onDispose([this] { QObject::disconnect(linkSubscription_); });
  onDispose([this] { QObject::disconnect(windowEvents_); });
  onDispose([this] { QObject::disconnect(languageChanges_); });
  // The context is cleared only while it is still this view; a newer root that has already
  // registered itself keeps its own.
  onDispose([this] {
    if (service<AppRouter>().rootContext() == view_) service<AppRouter>().setRootContext(nullptr);
  });
}

namespace {

// Takes the link by value: the coroutine outlives the signal emission whose argument it was given.
QCoro::Task<> openWhenInitialized(QString link) {
  co_await service<AppRouter>().initDone();
  openAppLink(link);
}

QCoro::Task<> keepInitialLink() {
  const std::optional<QUrl> link = co_await fetchInitialAppLink(platform::appLinks());
  if (link) service<AppRouter>().setInitialLink(link->toString());
}

}  // namespace

void AppRootState::setUpAppLinks() {
  platform::AppLinkService& links = platform::appLinks();
  // Each link waits for the end of the start-up; waiters resume in their order of arrival.
  linkSubscription_ = connect(&links, &platform::AppLinkService::linkReceived, this,
                              [](const QString& link) { runGuarded(openWhenInitialized(link)); });
  // Started after the subscription is in place, so a link that arrives while this read is
  // suspended already has a receiver.
  runGuarded(keepInitialLink());
}

void AppRootState::onWindowEvent(const QString& name) {
  if (name == QLatin1String("minimize") || name == QLatin1String("hide"))
    service<RootStatus>().setWindowVisible(false);
  else if (name == QLatin1String("restore") || name == QLatin1String("show") ||
           name == QLatin1String("focus"))
    service<RootStatus>().setWindowVisible(true);
  else
    return;
  // Emitted for each recognised event, even when the flag stays as it was, such as "focus" on a
  // visible window. Other names have returned above.
  Q_EMIT windowVisibleChanged();
}

void AppRootState::onLanguageChanged() {
  LocaleModel& locale = service<LocaleModel>();
  if (service<WindowManager>().window()) service<WindowManager>().setTitle(locale.appName());
  // qmlEngine() gives null for an object without a QML context; the engine's language is then left
  // alone.
  if (QQmlEngine* engine = qmlEngine(view_ ? view_.data() : this))
    engine->setUiLanguage(localeFor(locale.language()).language);
}

// ---- Storage notice ----

namespace {
// Whether the notice is installed and was shown, held by the locator; it follows the status
// notifier until it goes.
struct NoticeState {
  // The slot is a free function with no receiver object, so no receiver's destruction would end
  // the connection.
  ~NoticeState() { QObject::disconnect(connection); }
  bool installed = false;
  bool shown = false;
  QMetaObject::Connection connection;
};
NoticeState& notice() { return service<NoticeState>(); }
}  // namespace

void installStorageNotice() {
  if (notice().installed) return;
  notice().installed = true;
  notice().connection = QObject::connect(&service<AppStatusNotifier>(), &AppStatusNotifier::changed,
                                         &showStorageNoticeIfNeeded);
  // A failure reported before the connection was made sends no further signal, so the present
  // state is checked at once.
  showStorageNoticeIfNeeded();
}

void showStorageNoticeIfNeeded() {
  const AppStatusNotifier& s = service<AppStatusNotifier>();
  if (notice().shown || s.userStoreFailing() || s.readOnlyNoticeHeldBack()) return;
  if (!(s.prefsReadOnly() || s.userStoreGaveUp() || s.loginSaveFailed() || s.prefsSaveFailed()))
    return;
  // Returns without marking the notice as shown, so a later status change can try again once a
  // root context exists.
  if (!service<AppRouter>().rootContext()) return;
  // Set before the dialog opens, so that a status change arriving meanwhile cannot open a second
  // one.
  notice().shown = true;
  qCInfo(lcShell).noquote() << QStringLiteral("sun");
  const LocaleModel& locale = LocaleModel::of(service<AppRouter>().rootContext());
  QStringList messages;
  // The login messages exclude each other and the general one is added in every case. If the user
  // store gave up and a login save failed too, the list is the first login message, then the
  // general one; with only a preference failure it is the general one alone.
  if (s.userStoreGaveUp())
    messages << locale.translate(QStringLiteral("storage_unavailable_login_msg"));
  else if (s.loginSaveFailed())
    messages << locale.translate(QStringLiteral("storage_unavailable_login_save_msg"));
  messages << locale.translate(QStringLiteral("storage_unavailable_msg"));
  AppDialogOptions o =
      noticeDialog(locale.translate(QStringLiteral("storage_unavailable_title")), messages);
  o.titleColour = QColor::fromRgba(kNoticeYellow);
  openAppDialog(o);
}

}  // namespace app
