#pragma once
// The check of every new connection: the peer process from the kernel, its executable, its
// detached signature against the application's signing requirement. Each rejection reason is
// logged with its fixed text. Nothing carries over between connections except the requirement
// text (built once) and the digests of unchanged executables.

#include "platform/codesign/guest_code.h"
#include "platform/xpc/xpc.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct ValidatedCaller {
  platform::codesign::PeerProcess peer;
  std::string identifier;
};

class CallerValidator {
 public:
  CallerValidator(std::string identifier, std::string team, std::vector<std::string> trustedKeys);

  std::optional<ValidatedCaller> validateClient(const platform::xpc::Connection& connection);
  const std::string& clientRequirementText();

 private:
  const std::string identifier_;
  const std::string team_;
  const std::vector<std::string> trustedKeys_;
  std::once_flag once_;
  std::string requirementText_;
  platform::codesign::DigestCache digests_;
};

}  // namespace helper
