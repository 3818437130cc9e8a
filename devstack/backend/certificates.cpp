/*
 * Makes X.509 certificates with OpenSSL and hands them out as PEM text. makeTlsMaterial creates a
 * self-signed authority and a first server certificate; issueServerCertificate reads that
 * authority back from its PEM and signs more. Both end in issue(), which makes a new key for each
 * certificate. The order of steps matters: newCertificate sets the subject and public key, then
 * come issuer and extensions, and the signature is last because it covers them all. Failures come
 * back as an empty optional, with a text in `error` if the caller gave a pointer.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace devstack {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// P-256 key; null if OpenSSL fails, which the callers test.
Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The value is in OpenSSL's configuration syntax. "hash" is worked out from the public key of
// `cert`, and "keyid:always" from the key identifier of `issuer`, so both must be in place before
// the call.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is still ours to free, whether or not it was
  // added.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the serial within 16 bytes in DER; with the bit set, a leading zero
  // byte would be needed to keep it positive.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  // Writes into the certificate's own serial field, so only the BIGNUM is left to free.
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Returns a certificate without issuer, extensions or signature, which the caller must add; null
// on failure.
Cert newCertificate(EVP_PKEY* key, const char* commonName, int validDays) {
  Cert cert(X509_new(), X509_free);
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get()))
    return Cert(nullptr, X509_free);
  // Valid from an hour ago, so that a client whose clock is a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The cast comes before the product, which would overflow an int above 24855 days; 30 days give
  // 2592000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validDays) * 24 * 3600);
  // This is the certificate's own name object, not a copy, so the entries added below need no set
  // call.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Plenvik development stack"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

QByteArray pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's buffer, so the bytes are copied before BIO_free.
  QByteArray out(data, n);
  BIO_free(bio);
  return out;
}

QByteArray pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read back without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray out(data, n);
  BIO_free(bio);
  return out;
}

// A server certificate for the names, with a new key, signed by `ca`.
std::optional<IssuedCertificate> issue(X509* ca, EVP_PKEY* caKey, const char* commonName,
                                       const QStringList& ipAddresses, const QStringList& dnsNames,
                                       int validDays, QString* error) {
  auto fail = [error](const char* what) -> std::optional<IssuedCertificate> {
    if (error) *error = QStringLiteral("certificate authority: %1").arg(QLatin1String(what));
    return std::nullopt;
  };
  Key serverKey = newKey();
  if (!serverKey) return fail("no key");
  Cert server = newCertificate(serverKey.get(), commonName, validDays);
  if (!server) return fail("no server certificate");
  // Must equal the authority's subject, or a client can't link the two certificates.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca));
  QStringList names;
  for (const QString& ip : ipAddresses) names << QStringLiteral("IP:") + ip;
  for (const QString& dns : dnsNames) names << QStringLiteral("DNS:") + dns;
  const QByteArray san = names.join(QLatin1Char(',')).toLatin1();
  if (!addExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca, NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always") ||
      (!san.isEmpty() && !addExtension(server.get(), ca, NID_subject_alt_name, san.constData())))
    return fail("server extensions");
  // X509_sign returns the length of the signature, and 0 on failure.
  if (X509_sign(server.get(), caKey, EVP_sha256()) == 0) return fail("server signature");
  return IssuedCertificate{pemOf(server.get()), pemOf(serverKey.get())};
}

}  // namespace

std::optional<TlsMaterial> makeTlsMaterial(const QStringList& ipAddresses,
                                           const QStringList& dnsNames, int validDays,
                                           QString* error) {
  auto fail = [error](const char* what) -> std::optional<TlsMaterial> {
    if (error) *error = QStringLiteral("certificate authority: %1").arg(QLatin1String(what));
    return std::nullopt;
  };
  Key caKey = newKey();
  if (!caKey) return fail("no key");

  Cert ca = newCertificate(caKey.get(), "Plenvik development CA", validDays);
  if (!ca) return fail("no CA certificate");
  // Issuer and subject are the same: the authority signs itself.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // pathlen:0 lets it sign server certificates but no further authority. The key identifier added
  // here is what issue() refers to in each certificate it signs.
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash"))
    return fail("CA extensions");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) return fail("CA signature");

  auto server = issue(ca.get(), caKey.get(), "Plenvik development hosts", ipAddresses, dnsNames,
                      validDays, error);
  // issue() has already filled in `error`.
  if (!server) return std::nullopt;
  return TlsMaterial{pemOf(ca.get()), pemOf(caKey.get()), server->certificatePem, server->keyPem};
}

std::optional<IssuedCertificate> issueServerCertificate(const TlsMaterial& material,
                                                        const QString& commonName,
                                                        const QStringList& ipAddresses,
                                                        const QStringList& dnsNames, int validDays,
                                                        QString* error) {
  // The BIO reads straight from the PEM bytes without a copy, so `material` must stay unchanged
  // until the parsing below is done.
  BIO* certBio = BIO_new_mem_buf(material.caCertificatePem.constData(),
                                 static_cast<int>(material.caCertificatePem.size()));
  Cert ca(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(certBio);
  BIO* keyBio =
      BIO_new_mem_buf(material.caKeyPem.constData(), static_cast<int>(material.caKeyPem.size()));
  Key caKey(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(keyBio);
  // Text that doesn't parse gives a null pointer; the test waits until both BIOs are freed.
  if (!ca || !caKey) {
    if (error) *error = QStringLiteral("certificate authority: not usable");
    return std::nullopt;
  }
  // The temporary UTF-8 bytes live until the whole call returns, so the pointer stays valid inside
  // issue().
  return issue(ca.get(), caKey.get(), commonName.toUtf8().constData(), ipAddresses, dnsNames,
               validDays, error);
}

}  // namespace devstack
