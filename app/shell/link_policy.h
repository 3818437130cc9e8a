#pragma once
// What may be done with a link: external addresses open only with http, https or mailto, and
// the user's login token, uid and name are filled into a link's placeholders only when the
// link goes to one of the service's own hosts.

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
// Fills the link's placeholders; the user's secrets only for the service's own hosts.
QString fillLinkPlaceholders(const QString& link, const Placeholders& values = {});

}  // namespace app
