// The bulk AEAD of sealed records and datagrams: what it seals is the suite's own output (checked
// against OpenSSL's, a peer's other way to seal), whatever pieces a message is sealed or opened
// in, and nothing altered opens.

#include "aead.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace plenvik::net;

namespace {

struct SuiteCase {
  Aead::Suite suite;
  const EVP_CIPHER* (*evp)();
};

const SuiteCase kSuites[] = {
    {Aead::Suite::Aes128Gcm, EVP_aes_128_gcm},
    {Aead::Suite::Aes256Gcm, EVP_aes_256_gcm},
    {Aead::Suite::ChaCha20Poly1305, EVP_chacha20_poly1305},
};

// One message sealed with OpenSSL in one pass: ciphertext, then the tag.
std::vector<std::uint8_t> sealWithOpenSsl(const EVP_CIPHER* cipher, const std::uint8_t* key,
                                          const std::uint8_t* nonce,
                                          const std::vector<std::uint8_t>& additional,
                                          const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size() + Aead::kTag);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c, cipher, nullptr, key, nonce, 1), 1);
  EXPECT_EQ(EVP_CipherUpdate(c, nullptr, &len, additional.data(), int(additional.size())), 1);
  EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &len, plain.data(), int(plain.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(Aead::kTag), out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Pieces of every awkward length: one byte, a checksum place, less than a block, then the rest.
const std::size_t kPieces[] = {1, 4, 13, 1000};

}  // namespace

TEST(CoreAead, SealsAsTheSuiteDoesInAnyPiecesAndOpensItsOwnAndOpenSslsMessages) {
  std::uint8_t key[Aead::kMaxKey], nonce[Aead::kNonce];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = std::uint8_t(i * 29 + 3);
  for (std::size_t i = 0; i < sizeof nonce; ++i) nonce[i] = std::uint8_t(i * 7 + 1);
  const std::vector<std::uint8_t> additional = {0, 0, 0, 0, 0, 0, 1, 42};
  std::vector<std::uint8_t> plain(3001);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 131 + 17);

  for (const SuiteCase& c : kSuites) {
    SCOPED_TRACE(int(c.suite));
    const auto expected = sealWithOpenSsl(c.evp(), key, nonce, additional, plain);

    Aead seal;
    ASSERT_TRUE(seal.setKey(c.suite, key));
    std::vector<std::uint8_t> sealed = plain;
    sealed.resize(plain.size() + Aead::kTag);
    ASSERT_TRUE(seal.begin(nonce, additional.data(), additional.size()));
    std::size_t at = 0;
    for (std::size_t piece : kPieces) {
      ASSERT_TRUE(seal.seal(sealed.data() + at, sealed.data() + at, piece));  // in place
      at += piece;
    }
    ASSERT_TRUE(seal.seal(sealed.data() + at, plain.data() + at, plain.size() - at));
    ASSERT_TRUE(seal.tag(sealed.data() + plain.size()));
    EXPECT_EQ(sealed, expected);

    // The same key opens OpenSSL's message, in pieces, out of place; an altered byte of the
    // ciphertext, the tag or the additional data does not open.
    Aead open;
    ASSERT_TRUE(open.setKey(c.suite, key));
    struct Alteration {
      const char* what;
      std::size_t ciphertextByte, tagByte, additionalByte;
    };
    constexpr std::size_t kNone = ~std::size_t(0);
    const Alteration alterations[] = {{"none", kNone, kNone, kNone},
                                      {"ciphertext", 1500, kNone, kNone},
                                      {"tag", kNone, 15, kNone},
                                      {"additional data", kNone, kNone, 7}};
    for (const Alteration& a : alterations) {
      SCOPED_TRACE(a.what);
      std::vector<std::uint8_t> message = expected;
      std::vector<std::uint8_t> ad = additional;
      if (a.ciphertextByte != kNone) message[a.ciphertextByte] ^= 0x01;
      if (a.tagByte != kNone) message[plain.size() + a.tagByte] ^= 0x80;
      if (a.additionalByte != kNone) ad[a.additionalByte] ^= 0x01;
      std::vector<std::uint8_t> opened(plain.size());
      ASSERT_TRUE(open.begin(nonce, ad.data(), ad.size()));
      at = 0;
      for (std::size_t piece : kPieces) {
        ASSERT_TRUE(open.open(opened.data() + at, message.data() + at, piece));
        at += piece;
      }
      ASSERT_TRUE(open.open(opened.data() + at, message.data() + at, plain.size() - at));
      const bool authentic = open.check(message.data() + plain.size());
      EXPECT_EQ(authentic,
                a.ciphertextByte == kNone && a.tagByte == kNone && a.additionalByte == kNone);
      if (authentic) {
        EXPECT_EQ(opened, plain);
      }
    }

    // Another nonce is another message: the same plaintext seals to other bytes.
    std::uint8_t other[Aead::kNonce];
    std::memcpy(other, nonce, sizeof other);
    other[11] ^= 1;
    std::vector<std::uint8_t> again = plain;
    ASSERT_TRUE(seal.begin(other, additional.data(), additional.size()));
    ASSERT_TRUE(seal.seal(again.data(), again.data(), again.size()));
    EXPECT_NE(std::memcmp(again.data(), expected.data(), plain.size()), 0);
  }
}

TEST(CoreAead, NoSuiteNoKey) {
  std::uint8_t key[Aead::kMaxKey] = {};
  Aead aead;
  EXPECT_FALSE(aead.setKey(Aead::Suite::None, key));
  EXPECT_FALSE(aead);
  EXPECT_EQ(Aead::keyLength(Aead::Suite::None), 0u);
  EXPECT_FALSE(Aead::usable(Aead::Suite::None));
  for (const SuiteCase& c : kSuites) EXPECT_TRUE(Aead::usable(c.suite));
  EXPECT_FALSE(aead.begin(key, key, 8));
  EXPECT_TRUE(aead.setKey(Aead::Suite::Aes128Gcm, key));
  EXPECT_TRUE(aead);
}
