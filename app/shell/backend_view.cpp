#include "backend_view.h"

#include "app/core/app_config.h"
#include "app/core/json.h"

#include <QQmlEngine>

namespace app {

namespace {
std::unique_ptr<BackendView>& slot() {
  static std::unique_ptr<BackendView> view;
  return view;
}
}  // namespace

BackendView& backendView() {
  if (!slot()) slot() = std::make_unique<BackendView>();
  return *slot();
}

void setBackendView(std::unique_ptr<BackendView> view) { slot() = std::move(view); }

BackendView* BackendView::create(QQmlEngine*, QJSEngine*) {
  BackendView* view = &backendView();
  QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
  return view;
}

std::optional<QString> BackendView::remoteValue(const QString& key) const {
  const auto& map = RemoteConfig::instance().keyMap;
  auto it = map.constFind(key);
  if (it == map.constEnd()) return std::nullopt;
  return *it;
}

bool BackendView::isRemoteFlagOn(const QString& key) const {
  const auto text = remoteValue(key);
  if (!text) return false;
  const Json flag = parseJson(text->toUtf8());
  return flag.is_object() && isTruthy(flag.value("status", Json()));
}

void BackendView::refreshHubHosts(bool, bool) { ++refreshRequests_; }

void BackendView::setHostState(bool domainsResolved, bool hubConfirmed, const QString& chosenApiHost) {
  domainsResolved_ = domainsResolved;
  hubConfirmed_ = hubConfirmed;
  chosenApiHost_ = chosenApiHost;
  Q_EMIT changed();
}

void BackendView::setStartPageRules(const QString& anonymousStartPage, bool regionMasking) {
  anonymousStartPage_ = anonymousStartPage;
  regionMasking_ = regionMasking;
}

}  // namespace app
