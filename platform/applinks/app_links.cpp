/*
 * Keeps one process-wide source of app links. appLinks() hands out the service that setAppLinks()
 * put in the slot, or else the in-process one, which is created on first use and never deleted.
 */
#include "app_links.h"

#include <QMetaObject>

namespace platform {

namespace {
std::unique_ptr<AppLinkService>& installed() {
  static std::unique_ptr<AppLinkService> service;
  return service;
}
}  // namespace

QCoro::Task<std::optional<QString>> InProcessAppLinks::initialLink() {
  std::optional<QString> link = launchLink_;
  co_return link;
}

void InProcessAppLinks::setLaunchLink(std::optional<QString> link) {
  launchLink_ = std::move(link);
}

// The lambda holds its own copy of the link, since it runs from the event loop after the caller
// has returned.
void InProcessAppLinks::deliver(const QString& link) {
  QMetaObject::invokeMethod(
      this, [this, link] { Q_EMIT linkReceived(link); }, Qt::QueuedConnection);
}

QCoro::Task<std::optional<QString>> ScriptedAppLinks::initialLink() {
  ++initialLinkQuestions;
  std::optional<QString> link = launchLink;
  co_return link;
}

InProcessAppLinks& inProcessAppLinks() {
  static InProcessAppLinks* service = new InProcessAppLinks();
  return *service;
}

AppLinkService& appLinks() {
  if (installed()) return *installed();
  return inProcessAppLinks();
}

void setAppLinks(std::unique_ptr<AppLinkService> service) { installed() = std::move(service); }

}  // namespace platform
