#pragma once
// The stack's own certificate authority, made afresh at every start, and the one server
// certificate that it signs for every stand-in host (IP names, so that no host name needs to
// resolve). Only the authority's certificate leaves the process; its key stays in memory. The
// node servers get certificates of their own from the same authority (their host names).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace devstack {

struct TlsMaterial {
  QByteArray caCertificatePem;
  QByteArray caKeyPem;
  QByteArray serverCertificatePem;
  QByteArray serverKeyPem;
};

struct IssuedCertificate {
  QByteArray certificatePem;
  QByteArray keyPem;
};

std::optional<TlsMaterial> makeTlsMaterial(const QStringList& ipAddresses,
                                           const QStringList& dnsNames, int validDays,
                                           QString* error);

// A server certificate (and its new key) for the names, signed by the authority of `material`.
std::optional<IssuedCertificate> issueServerCertificate(const TlsMaterial& material,
                                                        const QString& commonName,
                                                        const QStringList& ipAddresses,
                                                        const QStringList& dnsNames, int validDays,
                                                        QString* error);

}  // namespace devstack
