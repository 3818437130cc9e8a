#pragma once
// What the development backend keeps in memory while it runs. Every area of the backend reads
// and changes it on the one event loop; the control endpoint changes it for tests.

#include "account_areas.h"
#include "accounts.h"
#include "connection_state.h"
#include "in_app_messages.h"
#include "json.h"
#include "posters.h"
#include "router.h"
#include "signature.h"
#include "store_state.h"
#include "web_contents.h"
#include "web_logos.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace devstack {

class BackendState {
 public:
  SigningSettings signing;
  QByteArray aesKey;  // the 32 key bytes of the application key
  QString apiMode;    // "3", "1", "get" or "zelt": what the stack's hosts speak

  // Remote configuration.
  Json configKeys = Json::object();
  Json appUpdate = Json::object();
  // The update package the public pages host serves at /download/plenvik_mac.pkg.
  QByteArray updatePackage;
  Json configStamp;                             // the "config" entry of "last_modified"
  QString configForm = QStringLiteral("auto");  // "auto" (by path), "current" or "legacy"
  QString configRefusal;  // non-empty: the configuration is refused with this reason

  // Translations: language -> table, and their stamp.
  Json translations = Json::object();
  Json translationStamp;

  // The hub report's answer; null lists mean every hub host and every needle page.
  Json reportHubs;
  Json reportNeedles;
  QString reportRefusal;

  QString countryCode;

  // Accounts, devices, login tokens, orders and device registrations.
  AccountStore accounts;
  // Verification codes, sign-up, QR sign-in, user-name recovery and armed refusals.
  AccountAreas accountAreas{accounts};
  // The site logos of "/api/v3/web-logo".
  WebLogoArea webLogos;
  // The lists of "/api/v3/in-app-message/get".
  InAppMessageArea inAppMessages;
  // The poster e-mails and the store-credit poster texts, with their armed refusals and delays.
  PosterArea posters;
  // FAQ, popular sites, tours and ads of "/api/v3/web-contents" and the content proxy.
  WebContentsArea webContents;
  // Nodes, regions, the outside services' view of the network and guest sessions.
  ConnectionAreas connection;
  // Payments, coupons, store cards, agents, points histories, withdrawals and check-ins.
  StoreAreas store;
  // The public pages host over HTTP (payment gateway pages, links the client opens), once it
  // runs.
  QString pagesUrl;
  // Freshness stamps of further areas by cache key ("node_list", ...), sent in "last_modified".
  Json stamps = Json::object();

  // Limits of the socket-message transport: a request larger than this, or not complete within
  // the idle time, ends its connection.
  qsizetype socketMaxRequestBytes = 16 * 1024 * 1024;
  int socketIdleTimeoutMs = 30000;

  // Needle pages: name -> {"hosts": [host names or URLs], "variant": "plain" | "wrapped" |
  // "broken"}.
  Json needlePages = Json::object();

  // Lookups the stack provides: a host's base URL in the stack's API mode, the hub hosts and the
  // needle page URLs as the stack publishes them.
  std::function<QString(const QString&)> baseUrlOf;
  std::function<QStringList()> hubUrls;
  std::function<QStringList()> needlePageUrls;

  Json lastModified() const;

  // The log of API requests, for tests to read through the control endpoint.
  void record(const ApiRequest& request, const ApiReply& reply, const Json& extra = Json());
  const Json& requests() const { return requests_; }
  void clearRequests() { requests_ = Json::array(); }

 private:
  Json requests_ = Json::array();
  qint64 nextSeq_ = 1;
};

}  // namespace devstack
