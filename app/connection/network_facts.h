#pragma once
// The machine's own public address as seen while the tunnel is down: the public IP (STUN,
// then the public-IP service, then the IP-information service), its ISP and ISP keyword
// (the backend's ISP lookup), its country, where each fact came from and when, and the
// reaction to network-type changes. The facts themselves live on the connection service
// (currentIp, mirrored into the core's publicIp; isp, ispKeyword, the last-known facts, ipFacts
// as the per-address cache, countrySource, countryTime, the network-event mark); this helper
// keeps the lookup state. There is one per service: NetworkFacts::of(service). The cache is saved
// in the preference "ip_meta_cache", one address at a time; entries of other addresses live only in
// memory.
//
// Concurrent public-IP lookups share one running lookup (ipLookup), and the ISP lookup of an
// address is awaited before the cache is read again (ispLookup). Nothing is looked up while
// the tunnel is up: the answer would be the tunnel's address.

#include "stun_client.h"

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;
class BackendApiClient;
class TunnelConnectionService;

// One running operation that several callers may wait for.
class SharedRun {
 public:
  static std::shared_ptr<SharedRun> start(QCoro::Task<> task);
  static std::shared_ptr<SharedRun> finished();
  bool isDone() const;
  QCoro::Task<> wait() const;

 private:
  std::shared_ptr<AsyncEvent> done_;
};
using SharedRunPtr = std::shared_ptr<SharedRun>;

class NetworkFacts : public QObject {
  Q_OBJECT
 public:
  static constexpr Milliseconds kFreshFor{24LL * 3600 * 1000};
  static constexpr Milliseconds kIpStaleAfter{5 * 60 * 1000};
  static constexpr Milliseconds kNetworkChangeRecent{10000};
  static constexpr Milliseconds kNetworkChangeTimer{12000};
  static constexpr Milliseconds kScheduledRefreshDelay{2000};

  // How a STUN probe is made (tests may replace it); the default runs a StunProbe.
  using StunRunner = std::function<QCoro::Task<QString>(QString host, int port, bool preferIpv6)>;

  // Loads the cache of the preference "ip_meta_cache" into the service (when a preference
  // store is registered) and sets both cache bypasses: the first ISP and country lookups after
  // start go to the network.
  explicit NetworkFacts(TunnelConnectionService& service);
  ~NetworkFacts() override;
  // The helper of a service, made on first use (a child of the service).
  static NetworkFacts& of(TunnelConnectionService& service);

  // --- Getters ---
  QString publicIp() const;
  QString isp() const;
  QString ispKeyword() const;

  // --- Public-IP lookups ---
  QCoro::Task<> lookupPublicIp(bool retry = false,
                               std::optional<Milliseconds> timeout = std::nullopt);
  QCoro::Task<> refreshPublicIpIfStale(bool retry = false);
  QCoro::Task<> refreshPublicIp(bool retry = false,
                                std::optional<Milliseconds> timeout = std::nullopt);
  // (country, ip), each possibly empty.
  QCoro::Task<std::pair<QString, QString>> lookupIpAndCountry(
      std::optional<Milliseconds> timeout = std::nullopt);
  QCoro::Task<> refreshIsp(std::optional<Milliseconds> timeout = std::nullopt);
  QCoro::Task<> setPublicIp(QString ip);
  QCoro::Task<> lookupIsp(QString ip);

  // --- STUN ---
  // The mapped address from one server, or an empty text; viaTunnel with the tunnel up asks
  // the native host ("get_stun_ip").
  QCoro::Task<QString> stunRequest(int port, QString server, bool viaTunnel = false,
                                   bool preferIpv6 = false);
  // The first server of stunServerList() that gives an address, with that address.
  QCoro::Task<std::pair<QString, QString>> lookupIpViaStun();

  // --- Cache ---
  void saveIpMetaCache(std::optional<QString> ip = std::nullopt);
  void storeCountry(const QString& ip, const QString& country, const QString& source);
  std::optional<QString> cachedCountry(const QString& ip);

  // --- Network changes ---
  bool isIpStale() const;
  bool isNetworkChangeRecent() const;
  bool isNetworkChangeTimerActive() const;
  void expireNetworkChange();
  void onNetworkChanged(const QStringList& types);
  // "ethernet", "mobile" and "wifi" of the types, sorted and joined with "+".
  static QString networkTypeKey(const QStringList& types);

  // --- Lookup state ---
  QString ipSource, ispSource;
  std::optional<QDateTime> ipAt, ispAt;
  bool ispCacheBypass = true, countryCacheBypass = true;
  bool networkTypeKnown = false;
  QString networkTypeKeyValue;
  SharedRunPtr ipLookup, ispLookup;

  // Used by the lookups; set by the service or by tests.
  std::function<std::shared_ptr<BackendApiClient>()> api;
  StunRunner runStun;
  // Called with the country when a lookup finds one while the tunnel is down (default: the
  // detected country of the language settings).
  std::function<void(const QString&)> setDetectedCountry;

 Q_SIGNALS:
  void changed();

 private:
  void copyIntoLastKnown();
  void setCurrentIp(const QString& ip);
  const QString& currentIp() const;
  void scheduleIpRefresh();
  QCoro::Task<> scheduledRefresh();
  QCoro::Task<> networkChangeTimerFired();
  QCoro::Task<> startIpLookup(bool retry, std::optional<Milliseconds> timeout);

  TunnelConnectionService& service_;
  ClockTimer* networkChangeTimer_ = nullptr;
};

}  // namespace app
