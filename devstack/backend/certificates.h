#pragma once
// The stack's own certificate authority, made afresh at every start, and the one server
// certificate that it signs for every stand-in host (IP names, so that no host name needs to
// resolve). Only the authority's certificate leaves the process; the keys stay in memory.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace devstack {

struct TlsMaterial {
  QByteArray caCertificatePem;
  QByteArray serverCertificatePem;
  QByteArray serverKeyPem;
};

std::optional<TlsMaterial> makeTlsMaterial(const QStringList& ipAddresses, const QStringList& dnsNames,
                                           int validDays, QString* error);

}  // namespace devstack
