#pragma once
// The check of every new connection: the peer process from the kernel, the code it runs (not
// traced, no loader variables, only executable objects nobody else can change), its detached
// signature against the application's signing requirement. Each rejection reason is logged
// with its fixed text, once per peer and within the refusal log's rate. Nothing carries over
// between connections except the requirement text (built once) and the digests of unchanged
// executables.

#include "platform/codesign/guest_code.h"
#include "platform/codesign/running_code.h"
#include "platform/xpc/xpc.h"

#include <memory>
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
  CallerValidator(std::string identifier, std::string team, std::vector<std::string> trustedKeys,
                  std::shared_ptr<platform::xpc::RefusalLog> refusals);

  std::optional<ValidatedCaller> validateClient(const platform::xpc::Connection& connection);
  const std::string& clientRequirementText();

  // The check of every later frame of a validated caller: it still runs only protected code
  // and is not traced. Refusals are logged.
  std::function<bool()> frameCheck(const ValidatedCaller& caller);

 private:
  void refuse(const platform::codesign::PeerProcess& peer, std::vector<std::string> lines);

  const std::string identifier_;
  const std::string team_;
  const std::vector<std::string> trustedKeys_;
  const std::shared_ptr<platform::xpc::RefusalLog> refusals_;
  std::once_flag once_;
  std::string requirementText_;
  platform::codesign::DigestCache digests_;
};

}  // namespace helper
