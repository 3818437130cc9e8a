// One direction's AEAD for the bulk of the node protocol (sealed records and datagrams): the TLS
// session's own suite (AES-GCM or ChaCha20-Poly1305) with keys exported from it, one message at
// a time. Built on libgcrypt rather than OpenSSL's EVP interface: on the processors here
// OpenSSL 3.0 seals AES-GCM at half libgcrypt's rate (no vector AES), and every EVP call looks
// its parameters up by name, which for a packet-sized message costs a third of the message.
// The output is the same AEAD's, byte for byte: a peer may seal with either.
//
// A message: begin(nonce, additional data), then seal() or open() over its pieces in turn (any
// lengths; `in` may be `out`), then tag() or check(). Not thread-safe; one message at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plenvik::net {

class Aead {
 public:
  enum class Suite : std::uint8_t { None, Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
  static constexpr std::size_t kNonce = 12, kTag = 16, kMaxKey = 32;
  static std::size_t keyLength(Suite suite);
  // Whether this process can seal with the suite at all (a library in a restricted mode may
  // refuse one); a session offers its sealed forms only then.
  static bool usable(Suite suite);

  Aead() = default;
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // False when the suite is None or the library refuses it (then nothing is sealed).
  bool setKey(Suite suite, const std::uint8_t* key);
  explicit operator bool() const { return handle_ != nullptr; }

  bool begin(const std::uint8_t* nonce, const std::uint8_t* additional, std::size_t n);
  bool seal(std::uint8_t* out, const std::uint8_t* in, std::size_t n);
  bool open(std::uint8_t* out, const std::uint8_t* in, std::size_t n);
  bool tag(std::uint8_t* out);
  // Whether the message opened is authentic. Nothing opened may be acted on before this.
  bool check(const std::uint8_t* tag);

 private:
  void* handle_ = nullptr;  // gcry_cipher_hd_t, kept out of this header
};

}  // namespace plenvik::net
