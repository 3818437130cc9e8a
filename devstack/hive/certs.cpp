/*
 * Makes self-signed CA certificates and server certificates signed by them, and reads and writes
 * text files. Both kinds of certificate start in baseCert; the caller then sets the issuer, adds
 * the extensions and signs last, because the signature covers all of these. Keys and certificates
 * travel as PEM text, so issue parses the CA again on every call.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace plenvik::hive {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string toPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied out before it is freed.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

std::string toPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Without a cipher and passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

// The subject's public key must be set before this is called: the value "hash" is computed from
// it.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Cert baseCert(EVP_PKEY* key, const std::string& cn, long days) {
  Cert x(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the one that has extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER, without a leading zero byte to keep
  // it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a peer whose clock is a little slow accepts a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

}  // namespace

Pem makeCa(const std::string& commonName) {
  Key key = newKey();
  Cert x = baseCert(key.get(), commonName, 3650);
  // Issuer and subject are the same name, which baseCert has already filled in.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  addExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(x.get(), x.get(), NID_subject_key_identifier, "hash");
  X509_sign(x.get(), key.get(), EVP_sha256());
  return Pem{toPem(x.get()), toPem(key.get())};
}

Pem issue(const Pem& ca, const std::string& host, const std::vector<std::string>& ips) {
  BIO* cb = BIO_new_mem_buf(ca.cert.data(), int(ca.cert.size()));
  X509* caCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.key.data(), int(ca.key.size()));
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Either one may have failed to parse, so the other is freed before the empty result is
  // returned.
  if (!caCert || !caKey) {
    if (caCert) X509_free(caCert);
    if (caKey) EVP_PKEY_free(caKey);
    return {};
  }
  Key key = newKey();
  Cert x = baseCert(key.get(), host, 30);
  X509_set_issuer_name(x.get(), X509_get_subject_name(caCert));
  std::string san = "DNS:" + host;
  for (const auto& ip : ips) san += ",IP:" + ip;
  addExt(x.get(), caCert, NID_subject_alt_name, san);
  addExt(x.get(), caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x.get(), caCert, NID_ext_key_usage, "serverAuth");
  X509_sign(x.get(), caKey, EVP_sha256());
  Pem out{toPem(x.get()), toPem(key.get())};
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  return out;
}

bool writeFile(const std::string& path, const std::string& text, bool secret) {
  // The text goes to a file beside the target and is renamed over it, so a reader finds the old
  // content or the new, not half of it. A failed or short write leaves the target as it was.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace plenvik::hive
