#include "aead.h"

#include <gcrypt.h>

namespace plenvik::net {

namespace {

// The library is set up once per process, by whoever comes first; a process that set it up
// itself keeps its own choices. No secure memory: keys live in ordinary memory here as they do
// in OpenSSL's contexts.
bool ready() {
  static const bool ok = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ok;
}

gcry_cipher_hd_t hd(void* h) { return static_cast<gcry_cipher_hd_t>(h); }

// A handle for the suite keyed with `key`; null when the library refuses either.
gcry_cipher_hd_t keyed(Aead::Suite suite, const std::uint8_t* key) {
  int algorithm = 0, mode = GCRY_CIPHER_MODE_GCM;
  switch (suite) {
    case Aead::Suite::Aes128Gcm:
      algorithm = GCRY_CIPHER_AES128;
      break;
    case Aead::Suite::Aes256Gcm:
      algorithm = GCRY_CIPHER_AES256;
      break;
    case Aead::Suite::ChaCha20Poly1305:
      algorithm = GCRY_CIPHER_CHACHA20;
      mode = GCRY_CIPHER_MODE_POLY1305;
      break;
    case Aead::Suite::None:
      return nullptr;
  }
  gcry_cipher_hd_t h = nullptr;
  if (!ready() || gcry_cipher_open(&h, algorithm, mode, 0) != 0) return nullptr;
  if (gcry_cipher_setkey(h, key, Aead::keyLength(suite)) != 0) {
    gcry_cipher_close(h);
    return nullptr;
  }
  return h;
}

// Whether the library seals a message of this suite at all (a library in a restricted mode may
// refuse a nonce it did not make): tried once per suite with a key of its own.
bool sealsWith(Aead::Suite suite) {
  const std::uint8_t key[Aead::kMaxKey] = {}, nonce[Aead::kNonce] = {};
  gcry_cipher_hd_t h = keyed(suite, key);
  if (!h) return false;
  std::uint8_t block[16] = {}, tag[Aead::kTag];
  const bool ok = gcry_cipher_setiv(h, nonce, sizeof nonce) == 0 &&
                  gcry_cipher_authenticate(h, block, sizeof block) == 0 &&
                  gcry_cipher_encrypt(h, block, sizeof block, nullptr, 0) == 0 &&
                  gcry_cipher_gettag(h, tag, sizeof tag) == 0;
  gcry_cipher_close(h);
  return ok;
}

}  // namespace

std::size_t Aead::keyLength(Suite suite) {
  switch (suite) {
    case Suite::Aes128Gcm:
      return 16;
    case Suite::Aes256Gcm:
    case Suite::ChaCha20Poly1305:
      return 32;
    case Suite::None:
      break;
  }
  return 0;
}

bool Aead::usable(Suite suite) {
  static const bool usable[] = {false, sealsWith(Suite::Aes128Gcm), sealsWith(Suite::Aes256Gcm),
                                sealsWith(Suite::ChaCha20Poly1305)};
  return usable[std::size_t(suite)];
}

Aead::~Aead() {
  if (handle_) gcry_cipher_close(hd(handle_));
}

bool Aead::setKey(Suite suite, const std::uint8_t* key) {
  if (handle_) {
    gcry_cipher_close(hd(handle_));
    handle_ = nullptr;
  }
  gcry_cipher_hd_t h = usable(suite) ? keyed(suite, key) : nullptr;
  if (!h) return false;
  handle_ = h;
  return true;
}

bool Aead::begin(const std::uint8_t* nonce, const std::uint8_t* additional, std::size_t n) {
  return handle_ && gcry_cipher_setiv(hd(handle_), nonce, kNonce) == 0 &&
         (n == 0 || gcry_cipher_authenticate(hd(handle_), additional, n) == 0);
}

bool Aead::seal(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  if (n == 0) return true;
  return in == out ? gcry_cipher_encrypt(hd(handle_), out, n, nullptr, 0) == 0
                   : gcry_cipher_encrypt(hd(handle_), out, n, in, n) == 0;
}

bool Aead::open(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  if (n == 0) return true;
  return in == out ? gcry_cipher_decrypt(hd(handle_), out, n, nullptr, 0) == 0
                   : gcry_cipher_decrypt(hd(handle_), out, n, in, n) == 0;
}

bool Aead::tag(std::uint8_t* out) { return gcry_cipher_gettag(hd(handle_), out, kTag) == 0; }

bool Aead::check(const std::uint8_t* tag) {
  return gcry_cipher_checktag(hd(handle_), tag, kTag) == 0;
}

}  // namespace plenvik::net
