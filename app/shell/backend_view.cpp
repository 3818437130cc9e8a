/*
 * Passes reads on to the remote configuration and the host state, and makes up for the host state
 * being polled: a timer compares its three values with the last ones seen and emits one signal
 * when any of them differs.
 */
#include "backend_view.h"

#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <QQmlEngine>

namespace app {

BackendView* BackendView::create(QQmlEngine*, QJSEngine*) {
  BackendView* view = &service<BackendView>();
  QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
  view->watch();
  return view;
}

std::optional<QString> BackendView::remoteValue(const QString& key) const {
  return service<RemoteConfig>().value(key);
}

bool BackendView::isRemoteFlagOn(const QString& key) const { return app::isRemoteFlagOn(key); }

QString BackendView::anonymousStartPage() const {
  return service<RemoteConfig>().anonymousStartPage;
}

bool BackendView::regionMaskingEnabled() const { return service<RemoteConfig>().regionMasking; }

bool BackendView::domainsResolved() const { return service<HostState>().domainsResolved; }

QString BackendView::chosenApiHost() const { return service<HostState>().chosenHost; }

bool BackendView::hubConfirmed() const { return service<HostState>().hubConfirmed; }

void BackendView::refreshHubHosts(bool silent, bool hostCheck) {
  // Does nothing until a hook has been set.
  if (refreshHubHostsHook) refreshHubHostsHook(silent, hostCheck);
}

void BackendView::notifyHostState() {
  // The values are stored before the signal goes out, so the next timer look does not report the
  // same change again.
  lastResolved_ = domainsResolved();
  lastConfirmed_ = hubConfirmed();
  lastHost_ = chosenApiHost();
  Q_EMIT changed();
}

void BackendView::watch() {
  // create() may run more than once; the existing timer is kept, so there is one poll at a time.
  if (timer_) return;
  // Starting from the present values keeps the first look from reporting a change that did not
  // happen.
  lastResolved_ = domainsResolved();
  lastConfirmed_ = hubConfirmed();
  lastHost_ = chosenApiHost();
  timer_ = repeating(Milliseconds(1000), this, [this] {
    if (domainsResolved() != lastResolved_ || hubConfirmed() != lastConfirmed_ ||
        chosenApiHost() != lastHost_)
      notifyHostState();
  });
}

}  // namespace app
