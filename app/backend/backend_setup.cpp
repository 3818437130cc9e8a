/*
 * Connects the backend's classes to the application and extends its TLS trust. Registration only
 * fills the shared factory table with callables; clients are made and HostState is looked up when
 * these are called. The trusted root goes into Qt's default TLS configuration, which new
 * connections start from, so it has to be installed before the connections that need it.
 */
#include "backend_setup.h"

#include "backend_settings.h"

#include "api_client.h"
#include "api_errors.h"
#include "host_choice.h"
#include "host_state.h"
#include "remote_config.h"
#include "socket_message.h"
#include "tunnel_http_client.h"

#include "app/core/service_locator.h"
#include "app/core/service_setup.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace app {

QString builtInTrustedRoot() {
  // ISRG Root X2.
  static const char* const kIsrgRootX2 =
      "-----BEGIN CERTIFICATE-----\n"
      "MIICGzCCAaGgAwIBAgIQQdKd0XLq7qeAwSxs6S+HUjAKBggqhkjOPQQDAzBPMQsw\n"
      "CQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJuZXQgU2VjdXJpdHkgUmVzZWFyY2gg\n"
      "R3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBYMjAeFw0yMDA5MDQwMDAwMDBaFw00\n"
      "MDA5MTcxNjAwMDBaME8xCzAJBgNVBAYTAlVTMSkwJwYDVQQKEyBJbnRlcm5ldCBT\n"
      "ZWN1cml0eSBSZXNlYXJjaCBHcm91cDEVMBMGA1UEAxMMSVNSRyBSb290IFgyMHYw\n"
      "EAYHKoZIzj0CAQYFK4EEACIDYgAEzZvVn4CDCuwJSvMWSj5cz3es3mcFDR0HttwW\n"
      "+1qLFNvicWDEukWVEYmO6gbf9yoWHKS5xcUy4APgHoIYOIvXRdgKam7mAHf7AlF9\n"
      "ItgKbppbd9/w+kHsOdx1ymgHDB/qo0IwQDAOBgNVHQ8BAf8EBAMCAQYwDwYDVR0T\n"
      "AQH/BAUwAwEB/zAdBgNVHQ4EFgQUfEKWrt5LSDv6kviejM9ti6lyN5UwCgYIKoZI\n"
      "zj0EAwMDaAAwZQIwe3lORlCEwkSHRhtFcP9Ymd70/aTSVaYgLXTWNLxBo1BfASdW\n"
      "tL4ndQavEi51mI38AjEAi/V3bNTIZargCyzuFJ0nN6T5U6VR5CmD1/iQMVtCnwr1\n"
      "/q4AaOeMSQ+2b1tbFfLn\n"
      "-----END CERTIFICATE-----\n";
  return QString::fromLatin1(kIsrgRootX2);
}

void registerBackend(ServiceLocator& locator) {
  Q_UNUSED(locator);
  auto& f = serviceFactories();
  f.apiClient = []() -> std::shared_ptr<ApiClient> { return std::make_shared<BackendApiClient>(); };
  f.tunnelAwareHttpClient = []() -> std::shared_ptr<TunnelAwareHttpClient> {
    return std::make_shared<BackendTunnelAwareHttpClient>();
  };
  f.isKnownHub = [] { return service<HostState>().isKnownHub; };
  // Read at each call, so the URL follows a host chosen later.
  f.apiHostUrl = [] { return service<HostState>().chosenHost; };
}

void installTrustedRoot() {
  const QString pem = read(settings::kTrustedRoot);
  const QList<QSslCertificate> roots = QSslCertificate::fromData(pem.toUtf8(), QSsl::Pem);
  // Text without a readable certificate gives an empty list, not an error, so it has to be caught
  // here.
  if (roots.isEmpty())
    throw TlsError(TlsError::Kind::Tls,
                   QStringLiteral("the trusted root is not a PEM certificate"));
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  const QList<QSslCertificate> trusted = config.caCertificates();
  QList<QSslCertificate> added;
  // The setting may hold several certificates: of two with one already trusted, only the other is
  // added.
  for (const QSslCertificate& root : roots)
    if (!trusted.contains(root)) added << root;
  if (added.isEmpty()) return;  // already trusted
  // config is a copy, so the roots count only once it is set as the default again; the existing
  // ones stay in it.
  config.addCaCertificates(added);
  QSslConfiguration::setDefaultConfiguration(config);
}

}  // namespace app
