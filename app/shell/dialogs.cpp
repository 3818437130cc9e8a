/*
 * Turns option structs into property maps and opens them as dialog routes on the router; the
 * awaiting variants resume with the route's result. The loading dialog is split in two:
 * LoadingDialog is the caller's handle and holds the state, while LoadingDialogViewState belongs
 * to the view on screen. Closing is a request that travels from handle to view: close() raises a
 * signal, the view pops its route once that route is on top, and its disposal reports back to the
 * handle through viewDisposed().
 */
#include "dialogs.h"

#include "route_args.h"
#include "shell_logging.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

namespace app {

QVariantMap AppDialogOptions::toProperties() const {
  QVariantMap p;
  // Unset options get no entry at all, so the view can tell "not given" from an empty value and
  // keep its own default.
  if (title) p.insert(QStringLiteral("title"), *title);
  if (message) p.insert(QStringLiteral("message"), *message);
  if (!extraMessages.isEmpty()) p.insert(QStringLiteral("extraMessages"), extraMessages);
  if (!topWidget.isEmpty()) p.insert(QStringLiteral("topSource"), topWidget.toString());
  if (titleColour) p.insert(QStringLiteral("titleColour"), *titleColour);
  if (dismissLabel) p.insert(QStringLiteral("dismissLabel"), *dismissLabel);
  p.insert(QStringLiteral("hideDismiss"), hideDismiss);
  p.insert(QStringLiteral("fullWidthDismiss"), fullWidthDismiss);
  p.insert(QStringLiteral("textAlign"), textAlign);
  p.insert(QStringLiteral("showCloseIcon"), showCloseIcon);
  if (!extraWidget.isEmpty()) {
    p.insert(QStringLiteral("extraSource"), extraWidget.toString());
    p.insert(QStringLiteral("extraProperties"), extraWidgetProperties);
  }
  if (!children.isEmpty()) {
    p.insert(QStringLiteral("childrenSource"), children.toString());
    p.insert(QStringLiteral("childrenProperties"), childrenProperties);
  }
  if (checkboxValue) p.insert(QStringLiteral("checkboxValue"), *checkboxValue);
  if (checkboxLabel) p.insert(QStringLiteral("checkboxLabel"), *checkboxLabel);
  if (onCheckboxChanged) {
    // The lambda holds its own copy of the callback, since the options may be gone by the time the
    // box is clicked.
    auto cb = onCheckboxChanged;
    p.insert(QStringLiteral("checkboxCallback"),
             QVariant::fromValue(RouteCallback{[cb](const QVariantList& args) {
               // A call without arguments counts as unchecked.
               cb(!args.isEmpty() && args.first().toBool());
               return QVariant();
             }}));
  }
  return p;
}

RouteEntry* openAppDialog(const AppDialogOptions& options) {
  return service<AppRouter>().showDialog(kAppDialogUrl, options.toProperties(),
                                         options.barrierDismissible);
}

QCoro::Task<QVariant> showAppDialog(AppDialogOptions options) {
  // QCoro runs the body at once up to the first suspension, so the dialog is already requested
  // when the caller receives the task.
  RouteEntry* entry = openAppDialog(options);
  QVariant result = co_await entry->result();
  co_return result;
}

QCoro::Task<QVariant> showShareAndEarnDialog(QPointer<QObject> context,
                                             ShareAndEarnOptions options) {
  Q_UNUSED(context);
  AppDialogOptions o;
  o.topWidget = options.icon.isEmpty() ? kNoticeIconUrl : options.icon;
  o.title = options.title;
  o.titleColour = options.titleColour;
  o.message = options.message;
  o.dismissLabel = service<LocaleModel>().translate(options.dismissKey);
  o.fullWidthDismiss = true;
  o.extraWidget = kShareAndEarnButtonUrl;
  QVariant result = co_await showAppDialog(std::move(o));
  co_return result;
}

AppDialogOptions noticeDialog(QString title, QStringList messages) {
  AppDialogOptions o;
  o.topWidget = kNoticeIconUrl;
  o.title = std::move(title);
  // takeFirst() also removes the main message from the list, leaving the rest as extras: "a", "b"
  // gives message "a" and extra "b". An empty list leaves the message unset.
  if (!messages.isEmpty()) o.message = messages.takeFirst();
  o.extraMessages = messages;
  return o;
}

AppDialogOptions errorDialog(QString title, QString message) {
  AppDialogOptions o;
  o.topWidget = kErrorImageUrl;
  o.titleColour = QColor::fromRgba(kErrorRed);
  o.title = std::move(title);
  o.message = std::move(message);
  return o;
}

QVariantMap ConfirmListOptions::toProperties() const {
  QVariantMap p;
  p.insert(QStringLiteral("title"), title);
  QVariantList texts;
  for (const ConfirmTextItem& i : items)
    texts << QVariantMap{
        {QStringLiteral("text"), i.text},     {QStringLiteral("fontSize"), i.fontSize},
        {QStringLiteral("bold"), i.bold},     {QStringLiteral("centred"), i.centred},
        {QStringLiteral("colour"), i.colour}, {QStringLiteral("rich"), i.rich}};
  p.insert(QStringLiteral("textItems"), texts);
  if (onConfirm) {
    // Copied for the same reason as the checkbox callback. The arguments from the view are
    // ignored; only the check's answer goes back.
    auto check = onConfirm;
    p.insert(QStringLiteral("confirmCheck"),
             QVariant::fromValue(
                 RouteCallback{[check](const QVariantList&) { return QVariant(check()); }}));
  }
  if (confirmLabel) p.insert(QStringLiteral("confirmLabel"), *confirmLabel);
  if (confirmColour) p.insert(QStringLiteral("confirmColour"), *confirmColour);
  if (cancelLabel) p.insert(QStringLiteral("cancelLabel"), *cancelLabel);
  p.insert(QStringLiteral("showCancel"), showCancel);
  return p;
}

QCoro::Task<QVariant> showConfirmList(ConfirmListOptions options) {
  RouteEntry* entry =
      service<AppRouter>().showDialog(kConfirmListDialogUrl, options.toProperties());
  QVariant result = co_await entry->result();
  co_return result;
}

// ---- LoadingDialog ----

QCoro::Task<QVariant> LoadingDialog::show(QPointer<QObject> context, std::optional<QString> message,
                                          std::optional<QString> buttonLabel) {
  Q_UNUSED(context);
  // A handle serves for one showing. A second call, or a call after close(), returns an empty
  // result at once, so work that ends before its dialog was shown never flashes one.
  if (shown_ || closed_) co_return QVariant();
  // Set before the route is opened: from here on close() leaves the ending to the view.
  shown_ = true;
  Q_EMIT stateChanged();
  QVariantMap props{{QStringLiteral("handle"), QVariant::fromValue(this)}};
  if (message) props.insert(QStringLiteral("message"), *message);
  if (buttonLabel) props.insert(QStringLiteral("buttonLabel"), *buttonLabel);
  // The first false keeps a click outside the dialog from dismissing it.
  RouteEntry* entry = service<AppRouter>().showDialog(kLoadingDialogViewUrl, props, false, true);
  QVariant result = co_await entry->result();
  co_return result;
}

void LoadingDialog::open(const QString& message, const QString& buttonLabel) {
  // Empty strings stand for "not given". The returned task is dropped on purpose: the dialog is
  // opened before show() first suspends, and QCoro lets the coroutine run on without its task
  // object.
  show({}, message.isEmpty() ? std::nullopt : std::optional<QString>(message),
       buttonLabel.isEmpty() ? std::nullopt : std::optional<QString>(buttonLabel));
}

void LoadingDialog::close() {
  if (closed_) return;
  // The request is raised once; further calls before the view has gone emit nothing.
  if (!closeSignal_) {
    closeSignal_ = true;
    Q_EMIT closeSignalChanged();
  }
  // Without a view nobody would call viewDisposed(), so the handle ends itself here. For a dialog
  // that was shown, closed_ stays false until its view is disposed.
  if (!shown_) {
    closed_ = true;
    released_ = true;
    Q_EMIT stateChanged();
  }
}

// Runs however the route came to its end, so the handle is released even if close() was never
// called.
void LoadingDialog::viewDisposed() {
  closed_ = true;
  released_ = true;
  Q_EMIT stateChanged();
}

// ---- LoadingDialogViewState ----

LoadingDialogViewState::~LoadingDialogViewState() { dispose(); }

void LoadingDialogViewState::setHandle(LoadingDialog* handle) {
  if (handle_ == handle) return;
  handle_ = handle;
  Q_EMIT handleChanged();
  // Before mounting there is nothing to do, as init() subscribes with whatever is set by then. A
  // change after that has to move the subscriptions to the new handle.
  if (isMounted()) subscribe();
}

void LoadingDialogViewState::setView(QObject* view) {
  if (view_ == view) return;
  view_ = view;
  Q_EMIT viewChanged();
  if (isMounted()) subscribe();
}

void LoadingDialogViewState::init() {
  subscribe();
  onDispose([this] { QObject::disconnect(signalConnection_); });
  onDispose([this] { service<AppRouter>().rootRouteObserver().unsubscribe(this); });
  onDispose([this] {
    if (handle_) handle_->viewDisposed();
  });
}

void LoadingDialogViewState::subscribe() {
  route_ = service<AppRouter>().routeOf(view_ ? view_.data() : this);
  auto& observer = service<AppRouter>().rootRouteObserver();
  // Old subscriptions go first, because this method runs again whenever the handle or the view
  // changes; otherwise the former route or handle would still trigger checks.
  observer.unsubscribe(this);
  if (route_) observer.subscribe(this, route_);
  QObject::disconnect(signalConnection_);
  if (handle_)
    signalConnection_ = connect(handle_, &LoadingDialog::closeSignalChanged, this,
                                &LoadingDialogViewState::closeIfRequested);
  // Catches a close() that came before the connection above existed and whose signal was therefore
  // missed.
  scheduleCloseCheck();
}

void LoadingDialogViewState::scheduleCloseCheck() {
  // Queued, so the route is popped from the event loop and not in the middle of the call that led
  // here. Qt drops the call if this object is destroyed first.
  QMetaObject::invokeMethod(this, &LoadingDialogViewState::closeIfRequested, Qt::QueuedConnection);
}

void LoadingDialogViewState::closeIfRequested() {
  if (!isMounted()) return;
  if (!handle_ || !handle_->closeSignal()) return;
  // The view may not have belonged to a route yet when subscribe() ran, so the lookup is repeated.
  if (!route_) route_ = service<AppRouter>().routeOf(view_ ? view_.data() : this);
  // Covered by another dialog or page: the check runs again when the route is shown again.
  if (!route_ || !route_->isCurrent()) return;
  // pop() removes the topmost route, which the isCurrent() test has just shown to be this
  // dialog's. Without that test a dialog lying above it would be closed instead.
  Navigator* root = service<AppRouter>().rootNavigator();
  if (root->canPop()) root->pop();
}

}  // namespace app
