#pragma once
// Services that the set-up registers before their own subsystems exist: the backend client,
// the HTTP client that can carry requests over the socket-message transport and the
// remote-log agent; and the chat's interfaces that lower folders ask. Each keeps its registered
// name and the fields the registrations give it; the subsystem that owns it derives from it and
// sets its factory in serviceFactories() (service_setup.h).

#include "clock.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class AnalyticsService;
class ConnectionService;

// The backend client (the backend subsystem builds it).
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // Freshness bookkeeping of cached backend content: forgets when `key` was fetched, for one
  // language or all. Nothing is cached before the backend subsystem exists.
  virtual void markFetched(const QString& key, std::optional<QString> language = std::nullopt,
                           bool allLanguages = false) {
    Q_UNUSED(key);
    Q_UNUSED(language);
    Q_UNUSED(allLanguages);
  }

  // Set once those services exist.
  std::weak_ptr<AnalyticsService> analytics;
  std::weak_ptr<ConnectionService> connection;
  // Fetch times per cache key and language, server stamps, in-flight marks.
  QHash<QString, QHash<QString, std::optional<QDateTime>>> fetchTimes;
  QHash<QString, std::optional<QDateTime>> serverStamps;
  QHash<QString, bool> inFlight;
};

// The HTTP client of the support chat, which can go over the socket-message transport.
class TunnelAwareHttpClient {
 public:
  virtual ~TunnelAwareHttpClient() = default;
  // The chat service's base URL: the production one while the chosen host is a known hub.
  std::function<QString()> baseUrl;
  Milliseconds timeout{30000};
};

// The support chat's cached customer token; sign-out and account deletion forget it. The chat
// folder implements and registers it (app/chat).
class ChatTokenService {
 public:
  virtual ~ChatTokenService() = default;
  virtual void clear() = 0;
};

// Where the support chat's requests go now: through the backend's proxy or the chat service's
// own base. The chat folder implements and registers it; without it there is no chat base.
class ChatEndpoints {
 public:
  virtual ~ChatEndpoints() = default;
  virtual QString chatBaseUrl() const = 0;
};

// Taken from the service locator by the backend client; no state of its own.
class RemoteLogAgent {
 public:
  explicit RemoteLogAgent(std::shared_ptr<ConnectionService> connection)
      : connection(std::move(connection)) {}
  std::shared_ptr<ConnectionService> connection;
};

}  // namespace app
