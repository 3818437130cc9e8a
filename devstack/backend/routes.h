#pragma once
// The areas of the development backend. Each adds its paths to a router; a feature that calls
// a new path adds its own file and one line to `addApiRoutes`.

#include "router.h"
#include "state.h"

namespace devstack {

void addPingRoutes(Router& router, BackendState& state);
void addConfigRoutes(Router& router, BackendState& state);
void addHubRoutes(Router& router, BackendState& state);
void addTranslationRoutes(Router& router, BackendState& state);
void addAccountRoutes(Router& router, BackendState& state);
void addNodeRoutes(Router& router, BackendState& state);
void addIspRoutes(Router& router, BackendState& state);
void addGuestRoutes(Router& router, BackendState& state);
void addSignupRoutes(Router& router, BackendState& state);
void addQrRoutes(Router& router, BackendState& state);
void addContactRoutes(Router& router, BackendState& state);
void addWebLogoRoutes(Router& router, BackendState& state);
void addInAppMessageRoutes(Router& router, BackendState& state);
// "/api/v3/email/poster" and "/api/v3/store_credit/poster/update".
void addPosterRoutes(Router& router, BackendState& state);
// "/api/v3/web-contents" and the content proxy "/proxy/web-content/" (unsigned).
void addWebContentsRoutes(Router& router, BackendState& state);
void addStoreRoutes(Router& router, BackendState& state);

// Every API path of the hub hosts.
inline void addApiRoutes(Router& router, BackendState& state) {
  addPingRoutes(router, state);
  addConfigRoutes(router, state);
  addHubRoutes(router, state);
  addTranslationRoutes(router, state);
  addAccountRoutes(router, state);
  addNodeRoutes(router, state);
  addIspRoutes(router, state);
  addGuestRoutes(router, state);
  addSignupRoutes(router, state);
  addQrRoutes(router, state);
  addContactRoutes(router, state);
  addWebLogoRoutes(router, state);
  addInAppMessageRoutes(router, state);
  addPosterRoutes(router, state);
  addStoreRoutes(router, state);
  addWebContentsRoutes(router, state);
}

// The outside web services ("ipinfo", "country", "public_ip", "nettest"): one per host.
void addWebServiceRoutes(Router& router, const QString& service, BackendState& state);

// The public pages host: the payment gateway pages and the pages the remote links lead to.
void addGatewayPageRoutes(Router& router, BackendState& state);
// The public pages host: the needle pages.
void addNeedlePageRoutes(Router& router, BackendState& state);
// The body of one needle page (also shown by the control endpoint).
QByteArray needlePage(const BackendState& state, const QString& name);
QString needlePagePath(const QString& name);

// The public pages host's downloads: the update package ("/download/plenvik_mac.pkg").
void addDownloadRoutes(Router& router, BackendState& state);
// A package of `size` bytes: a fixed header line, then a repeating byte pattern.
QByteArray makeUpdatePackage(qint64 size);

}  // namespace devstack
