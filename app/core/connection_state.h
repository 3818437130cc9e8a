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

#include <qcoro/qcorotask.h>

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

  virtual ~ConnectionService() = default;

  // What the start-up screen and the host refresh ask of the tunnel. The core's versions talk
  // to the tunnel bridge directly (channel "com.quorvane.app/vpn"); the connection subsystem
  // overrides them with its locks, rules and state.
  //
  // Never fails: stage 24.0, "access" on the tunnel bridge, the answer's text as accessCode
  // (none without answer; the error's code for an error answer, "2000" for any other failure),
  // stage 25.0.
  virtual QCoro::Task<> requestAccess();
  // Stops the tunnel ("off"); failures are swallowed.
  virtual QCoro::Task<> disconnect();
  // Hands the current user's credentials to the native side ("set_token"); the user state
  // calls it when the signed-in user changes. Here it does nothing.
  virtual QCoro::Task<> sendTokenToNative();
  // "get_status": a boolean answer sets tunnelUp; otherwise (and on a failure) the fallback
  // when given. With checkInternet and the tunnel up, the internet state is verified.
  virtual QCoro::Task<> refreshStatus(std::optional<bool> fallback, bool checkInternet = false,
                                      bool notify = false);
  // Loads the tunnel's property texts (security version, signature); not awaited by callers.
  virtual QCoro::Task<> loadTunnelProperties();
  // The stored split filter (preference "splitModeFilter"), none when never set.
  virtual std::optional<QString> storedSplitFilter() const;
  // Stores the split filter ("" is global mode) when it changed and notifies.
  virtual void setSplitFilter(const QString& filter);
  // Sends the routing mode and split rules to the tunnel core.
  virtual QCoro::Task<> applyRoutingMode();
  // True unless split mode is available and a split filter is chosen.
  virtual bool isGlobalMode() const;

  std::optional<QString> accessCode;

  // Loads the IP-facts cache: each entry whose value is an object, in order; the last one
  // gives the last-known address, ISP and ISP keyword. Reading stops at an entry that fails.
  void loadIpFactsCache(const PreferenceStore& preferences);

 Q_SIGNALS:
  void changed();
};

}  // namespace app
