#pragma once
// The tunnel state that the core services hold for the connection subsystem: the fields the
// registrations fill, and the IP-facts cache loaded from the preference "ip_meta_cache". The
// connection subsystem derives its `ConnectionService` behaviour from this class and sets the
// factory in serviceFactories().

#include "json.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace app {

class PreferenceStore;

class ConnectionService : public QObject {
  Q_OBJECT
 public:
  ConnectionService() = default;

  bool tunnelUp = false;
  int internetState = 0;  // -1 failed, 0 not yet tested, 1 verified
  int testRunCount = 0;
  Json pingMap = Json::object();
  QString publicIp, isp, ispKeyword;
  QString country, countrySource;
  std::optional<QDateTime> countryTime;
  QString lastKnownIp, lastKnownIsp, lastKnownIspKeyword;
  // Address -> facts; "country_at" and "isp_at" given as milliseconds are times here.
  QMap<QString, QVariantMap> ipFacts;
  Json lastToken = Json::object();
  Json lastNode = Json::object();
  Json lastForcedRouting = Json::object();
  Json lastSplitRules = Json::object();
  QString tlsMode = QStringLiteral("31");
  QString securityVersion, signature;  // the two tunnel-property texts
  // Set when the facts came from the cache.
  bool ipFactsCached = false;
  bool lastKnownFromCache = false;

  // Loads the IP-facts cache: each entry whose value is an object, in order; the last one
  // gives the last-known address, ISP and ISP keyword. Reading stops at an entry that fails.
  void loadIpFactsCache(const PreferenceStore& preferences);

 Q_SIGNALS:
  void changed();
};

}  // namespace app
