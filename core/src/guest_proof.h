// The two properties a guest sign-up carries as proof of a genuine client: the security
// version and a signature over it and the device facts, keyed with the guest-proof secret.
#pragma once

#include <string>

namespace plenvik::core {

struct DeviceFacts {
  std::string application, name, brand, model, osVersion;
};

// Lower-case hex HMAC-SHA256 with `secret` over
// securityVersion "|" name "|" model "|" osVersion, the device texts lower-cased.
// Empty when no secret is set.
std::string guestSign(const std::string& secret, const std::string& securityVersion,
                      const DeviceFacts& device);

}  // namespace plenvik::core
