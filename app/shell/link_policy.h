#pragma once
// What may be done with a link: external addresses open only with http, https or mailto, and
// the user's login token, uid and name are filled into a link's placeholders only when the
// link goes to one of the service's own hosts.

#include "app/core/json.h"
#include "app/core/locale_model.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace app {

// The schemes an external address may have.
bool isAllowedExternalUrl(const QUrl& url);
// The service's own hosts: the hub hosts of the settings, the chosen API host, the chat
// service, the remote "official_web_domain" and the setting "links.service_hosts".
QStringList serviceHosts();
// The host or one of its subdomains is a service host.
bool isServiceHost(const QString& host);
// Fills the link's placeholders; the user's secrets (token, uid, name) only into an https link
// to one of the service's own hosts.
QString fillLinkPlaceholders(const QString& link, const Placeholders& values = {});
// The link with its placeholders filled but without the user's secrets: what events and logs
// may show of it.
QString linkWithoutSecrets(const QString& link, const Placeholders& values = {});
// The parameters of a link's opening event: "url" (scheme, "://", host, the port unless it is
// 80 or 443, and the path; neither query nor fragment), then each extra parameter, which
// replaces one of the same name.
Json linkEventParameters(const QUrl& url, const Json& extraParameters = Json::object());

}  // namespace app
