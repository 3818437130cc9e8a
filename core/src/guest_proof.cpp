/*
 * Signs the security version and three device texts with HMAC-SHA256 and returns hex, or an empty
 * string without a secret or when the HMAC fails.
 */
#include "guest_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace plenvik::core {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char may hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string guestSign(const std::string& secret, const std::string& securityVersion,
                      const DeviceFacts& device) {
  if (secret.empty()) return {};
  // Version "1", name "PC", model "X1" and system "Linux" give "1|pc|x1|linux".
  const std::string message = securityVersion + "|" + lower(device.name) + "|" +
                              lower(device.model) + "|" + lower(device.osVersion);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), int(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
    return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

}  // namespace plenvik::core
