#include "caller_validation.h"

#include "helper_log.h"

namespace helper {

namespace cs = platform::codesign;

CallerValidator::CallerValidator(std::string identifier, std::string team,
                                 std::vector<std::string> trustedKeys)
    : identifier_(std::move(identifier)),
      team_(std::move(team)),
      trustedKeys_(std::move(trustedKeys)) {}

const std::string& CallerValidator::clientRequirementText() {
  std::call_once(once_, [&] { requirementText_ = cs::requirementText(identifier_, team_); });
  return requirementText_;
}

std::optional<ValidatedCaller> CallerValidator::validateClient(
    const platform::xpc::Connection& connection) {
  // 1. The peer as the kernel names it.
  cs::PeerProcess peer;
  std::string error;
  const int fd = connection.nativeHandle();
  if (fd < 0 || !cs::peerOf(fd, connection.acceptedAtTicks(), peer, &error)) {
    logLine("⚠️ Unable to get the property 'auditToken' from the connection");
    return std::nullopt;
  }
  // 2. Its code.
  cs::GuestCode code;
  if (!cs::copyGuestCode(peer, code, &error)) {
    logLine("🛑 Could not get 'secCode' with the audit token. " + error);
    return std::nullopt;
  }
  // 3. Who it says it is (information only).
  cs::SignatureRecord record;
  bool missing = false;
  std::string infoError;
  if (!cs::readSignatureFile(cs::signaturePathFor(code.path), record, missing, &infoError)) {
    if (missing)
      logLine("Unable to copy the signature of the running app");
    else
      logLine("⚠️ Unable to get info about connection. " + infoError);
  } else {
    logLine("Received connection request from app with bundle ID '" +
            (record.identifier.empty() ? std::string("Unknown") : record.identifier) + "'");
  }
  // 4. The requirement.
  cs::Requirement requirement;
  if (!cs::createRequirement(clientRequirementText(), trustedKeys_, requirement, &error)) {
    logLine("🛑 Unable to create the requirement string. " + error);
    return std::nullopt;
  }
  // 5. The check.
  const cs::CheckResult result = cs::checkGuestValidity(code, requirement, &digests_);
  if (!result.ok()) {
    logLine("🛑 NSXPC client does not meet the requirements. " + result.text);
    return std::nullopt;
  }
  return ValidatedCaller{std::move(peer), result.identifier};
}

}  // namespace helper
