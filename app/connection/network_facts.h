#pragma once
// The machine's own public address as seen while the tunnel is down: the public IP (STUN,
// then the public-IP service, then the IP-information service), its ISP and ISP keyword
// (the backend's ISP lookup), its country, where each fact came from and when, and the
// reaction to network-type changes. This class owns those facts: the current address and its
// ISP, the last-known facts (also from the cache), ipFacts as the per-address cache, the
// country's source and time, and the network-event mark that a disconnect sets. There is one
// per connection service (`TunnelConnectionService::facts()`). The cache is saved in the
// preference "ip_meta_cache", one address at a time; entries of other addresses live only in
// memory.
//
// Concurrent public-IP lookups share one running lookup (ipLookup), and the ISP lookup of an
// address is awaited before the cache is read again (ispLookup). Nothing is looked up while
// the tunnel is up: the answer would be the tunnel's address.

#include "stun_client.h"

#include "app/core/clock.h"
#include "app/core/json.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;
class BackendApiClient;
class ConnectionService;
class PreferenceStore;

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
  using ApiSource = std::function<std::shared_ptr<BackendApiClient>()>;
  using CountrySink = std::function<void(const QString&)>;

  // The facts of the tunnel whose state they follow (a child of it); both cache bypasses set:
  // the first ISP and country lookups after start go to the network.
  explicit NetworkFacts(ConnectionService& tunnel);
  ~NetworkFacts() override;

  // Loads the cache of the preference "ip_meta_cache": each entry whose value is an object, in
  // order; the last one gives the last-known address, ISP and ISP keyword. Reading stops at an
  // entry that fails. Nothing is read once facts are known.
  void loadCache(const PreferenceStore& preferences);

  // --- The current address (empty while unknown) or else the last known one, and their ISP.
  QString publicIp() const;
  QString isp() const;
  QString ispKeyword() const;

  // --- The facts themselves.
  // The public address seen with the tunnel down, and its ISP (empty while unknown).
  const QString& currentIp() const { return currentIp_; }
  const QString& currentIsp() const { return isp_; }
  const QString& currentIspKeyword() const { return ispKeyword_; }
  const QString& lastKnownIp() const { return lastKnownIp_; }
  const QString& lastKnownIsp() const { return lastKnownIsp_; }
  const QString& lastKnownIspKeyword() const { return lastKnownIspKeyword_; }
  // Address -> facts; "country_at" and "isp_at" given as milliseconds are times here.
  const QMap<QString, QVariantMap>& ipFacts() const { return ipFacts_; }
  // The facts came from the cache.
  bool ipFactsCached() const { return ipFactsCached_; }
  const QString& countrySource() const { return countrySource_; }
  const std::optional<QDateTime>& countryTime() const { return countryTime_; }
  // Where and when the address and the ISP were found.
  const QString& ipSource() const { return ipSource_; }
  const QString& ispSource() const { return ispSource_; }
  const std::optional<QDateTime>& ipAt() const { return ipAt_; }
  const std::optional<QDateTime>& ispAt() const { return ispAt_; }
  // The running (or last) public-IP lookup and ISP lookup.
  const SharedRunPtr& ipLookup() const { return ipLookup_; }
  const SharedRunPtr& ispLookup() const { return ispLookup_; }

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
  // Another lookup found the country (source "ping": the backend's answer): noted with the
  // time, not cached.
  void noteCountrySource(const QString& source);

  // --- Network changes ---
  // The mark of a network event (a type change or a disconnect): its time and the address then.
  void markNetworkEvent();
  const std::optional<QDateTime>& networkEventAt() const { return networkEventAt_; }
  bool isIpStale() const;
  bool isNetworkChangeRecent() const;
  bool isNetworkChangeTimerActive() const;
  void expireNetworkChange();
  void onNetworkChanged(const QStringList& types);
  // "ethernet", "mobile" and "wifi" of the types, sorted and joined with "+".
  static QString networkTypeKey(const QStringList& types);
  // Whether a network type was reported yet, and the key of the last one with a kept type.
  bool networkTypeKnown() const { return networkTypeKnown_; }
  const QString& lastNetworkTypeKey() const { return networkTypeKeyValue_; }

  // --- Collaborators; each has a working default (the registered backend client, a StunProbe,
  // the detected country of the language settings).
  void setApiSource(ApiSource source) { api_ = std::move(source); }
  void setStunRunner(StunRunner runner) { runStun_ = std::move(runner); }
  // Called with the country when a lookup finds one while the tunnel is down.
  void setCountrySink(CountrySink sink) { setDetectedCountry_ = std::move(sink); }

 Q_SIGNALS:
  void changed();

 private:
  void copyIntoLastKnown();
  void setCurrentIp(const QString& ip);
  void scheduleIpRefresh();
  QCoro::Task<> scheduledRefresh();
  QCoro::Task<> networkChangeTimerFired();
  QCoro::Task<> startIpLookup(bool retry, std::optional<Milliseconds> timeout);
  QCoro::Task<> clearIpLookupWhenDone(SharedRunPtr run);
  bool tunnelUp() const;

  ConnectionService& tunnel_;
  ClockTimer* networkChangeTimer_ = nullptr;

  QString currentIp_, isp_, ispKeyword_;
  QString lastKnownIp_, lastKnownIsp_, lastKnownIspKeyword_;
  QMap<QString, QVariantMap> ipFacts_;
  bool ipFactsCached_ = false;
  QString countrySource_;
  std::optional<QDateTime> countryTime_;
  std::optional<QDateTime> networkEventAt_;
  QString networkEventIp_;

  QString ipSource_, ispSource_;
  std::optional<QDateTime> ipAt_, ispAt_;
  bool ispCacheBypass_ = true, countryCacheBypass_ = true;
  bool networkTypeKnown_ = false;
  QString networkTypeKeyValue_;
  SharedRunPtr ipLookup_, ispLookup_;

  ApiSource api_;
  StunRunner runStun_;
  CountrySink setDetectedCountry_;
};

}  // namespace app
