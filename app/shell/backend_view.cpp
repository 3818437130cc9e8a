#include "backend_view.h"

#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/app_config.h"

#include <QQmlEngine>

namespace app {

BackendView& BackendView::instance() {
  static BackendView* view = new BackendView();
  return *view;
}

BackendView* BackendView::create(QQmlEngine*, QJSEngine*) {
  BackendView* view = &instance();
  QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
  view->watch();
  return view;
}

std::optional<QString> BackendView::remoteValue(const QString& key) const {
  return RemoteConfig::instance().value(key);
}

bool BackendView::isRemoteFlagOn(const QString& key) const { return app::isRemoteFlagOn(key); }

QString BackendView::anonymousStartPage() const {
  return RemoteConfig::instance().anonymousStartPage;
}

bool BackendView::regionMaskingEnabled() const { return RemoteConfig::instance().regionMasking; }

bool BackendView::domainsResolved() const { return HostState::instance().domainsResolved; }

QString BackendView::chosenApiHost() const { return HostState::instance().chosenHost; }

bool BackendView::hubConfirmed() const { return HostState::instance().hubConfirmed; }

void BackendView::refreshHubHosts(bool silent, bool hostCheck) {
  if (refreshHubHostsHook) refreshHubHostsHook(silent, hostCheck);
}

void BackendView::notifyHostState() {
  lastResolved_ = domainsResolved();
  lastConfirmed_ = hubConfirmed();
  lastHost_ = chosenApiHost();
  Q_EMIT changed();
}

void BackendView::watch() {
  if (timer_) return;
  lastResolved_ = domainsResolved();
  lastConfirmed_ = hubConfirmed();
  lastHost_ = chosenApiHost();
  timer_ = repeating(Milliseconds(1000), this, [this] {
    if (domainsResolved() != lastResolved_ || hubConfirmed() != lastConfirmed_ ||
        chosenApiHost() != lastHost_)
      notifyHostState();
  });
}

void BackendView::resetForTests() {
  refreshHubHostsHook = {};
  if (timer_) timer_->deleteLater();
  timer_.clear();
  Q_EMIT changed();
}

}  // namespace app
