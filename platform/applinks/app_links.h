#pragma once
// App links (universal links to the service's "/open" path): the link the application was
// started with, and a stream of links that arrive while it runs. The host delivers them (a
// second launch forwards its link over a per-user socket); the application library reads the
// launch link once and listens to the stream.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace platform {

class AppLinkService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The link text the application was started with, none without one.
  virtual QCoro::Task<std::optional<QString>> initialLink() = 0;

 Q_SIGNALS:
  // One link that arrived while the application runs.
  void linkReceived(const QString& link);
};

// The process's service, living on the thread that created it. The host sets the launch link
// before the library starts and hands over later links from any thread; each reaches the
// listeners queued, in order of arrival.
class InProcessAppLinks final : public AppLinkService {
  Q_OBJECT
 public:
  using AppLinkService::AppLinkService;
  QCoro::Task<std::optional<QString>> initialLink() override;

  void setLaunchLink(std::optional<QString> link);
  // Thread-safe.
  void deliver(const QString& link);

 private:
  std::optional<QString> launchLink_;
};

// A scripted service for tests: links are delivered at once, in the caller's stack, and the
// launch-link question is counted.
class ScriptedAppLinks final : public AppLinkService {
  Q_OBJECT
 public:
  using AppLinkService::AppLinkService;
  QCoro::Task<std::optional<QString>> initialLink() override;

  std::optional<QString> launchLink;
  int initialLinkQuestions = 0;
  void deliver(const QString& link) { Q_EMIT linkReceived(link); }
  // Listeners currently connected to linkReceived.
  int listenerCount() const { return receivers(SIGNAL(linkReceived(QString))); }
};

// The process-wide service: the in-process one unless a test installed another.
AppLinkService& appLinks();
InProcessAppLinks& inProcessAppLinks();
// Installs a service (tests); nullptr restores the in-process one.
void setAppLinks(std::unique_ptr<AppLinkService> service);

}  // namespace platform
