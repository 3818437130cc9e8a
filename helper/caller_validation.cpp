/*
 * Decides whether a new connection may use the helper, and supplies the test repeated on its later
 * frames. A connection passes through peer lookup, code lookup, running-code check, signature
 * reading and requirement check, and the first step that fails ends it with no caller. Refusals of
 * a known peer go through the shared refusal log, or straight to the helper's log when there is
 * none.
 */
#include "caller_validation.h"

#include "helper_log.h"

namespace helper {

namespace cs = platform::codesign;

namespace {

const char* const kRefused = "🛑 NSXPC client does not meet the requirements. ";

std::string peerName(const cs::PeerProcess& peer) {
  return "uid " + std::to_string(peer.uid) + " process " + std::to_string(peer.pid) + " (" +
         std::to_string(cs::processStartTicks(peer.pid)) + ")";
}

}  // namespace

CallerValidator::CallerValidator(std::string identifier, std::string team,
                                 std::vector<std::string> trustedKeys,
                                 std::shared_ptr<platform::xpc::RefusalLog> refusals)
    : identifier_(std::move(identifier)),
      team_(std::move(team)),
      trustedKeys_(std::move(trustedKeys)),
      refusals_(std::move(refusals)) {}

// The text is built on the first call and then reused. call_once lets concurrent first calls wait
// for one build, so the returned reference is not written to again.
const std::string& CallerValidator::clientRequirementText() {
  std::call_once(once_, [&] { requirementText_ = cs::requirementText(identifier_, team_); });
  return requirementText_;
}

void CallerValidator::refuse(const cs::PeerProcess& peer, std::vector<std::string> lines) {
  if (refusals_)
    refusals_->refuse(peerName(peer), lines);
  else
    for (const std::string& line : lines) logLine(line);
}

std::optional<ValidatedCaller> CallerValidator::validateClient(
    const platform::xpc::Connection& connection) {
  // 1. The peer as the kernel names it.
  cs::PeerProcess peer;
  std::string error;
  const int fd = connection.nativeHandle();
  // Without a peer there is no name to file a refusal under, so this failure goes straight to the
  // log.
  if (fd < 0 || !cs::peerOf(fd, connection.acceptedAtTicks(), peer, &error)) {
    logLine("⚠️ Unable to get the property 'auditToken' from the connection");
    return std::nullopt;
  }
  // 2. Its code.
  cs::GuestCode code;
  if (!cs::copyGuestCode(peer, code, &error)) {
    refuse(peer, {"🛑 Could not get 'secCode' with the audit token. " + error});
    return std::nullopt;
  }
  // 3. What the process loads, before what its file claims: a signed executable run under a
  // tracer, with an injected library or beside a library others can change is not the signed
  // code.
  cs::RunningCodeCheck running;
  if (!running.check(peer, true, &error)) {
    refuse(peer, {kRefused + error});
    return std::nullopt;
  }
  // 4. Who it says it is (information only).
  std::vector<std::string> lines;
  cs::SignatureRecord record;
  bool missing = false;
  std::string infoError;
  // An unreadable signature does not return here: the result is kept and turned into a status in
  // step 6, so its explanation is logged together with the refusal.
  const bool signedFile =
      cs::readSignatureFile(cs::signaturePathFor(code.path), record, missing, &infoError, true);
  if (!signedFile) {
    lines.push_back(missing ? "Unable to copy the signature of the running app"
                            : "⚠️ Unable to get info about connection. " + infoError);
  } else {
    lines.push_back("Received connection request from app with bundle ID '" +
                    (record.identifier.empty() ? std::string("Unknown") : record.identifier) + "'");
  }
  // 5. The requirement.
  cs::Requirement requirement;
  if (!cs::createRequirement(clientRequirementText(), trustedKeys_, requirement, &error)) {
    lines.push_back("🛑 Unable to create the requirement string. " + error);
    refuse(peer, lines);
    return std::nullopt;
  }
  // 6. The check.
  cs::CheckResult result;
  // With no record to check, the status is set by hand: a missing signature file means unsigned,
  // while one that could not be read means malformed.
  if (!signedFile) {
    result.status = missing ? cs::CheckStatus::Unsigned : cs::CheckStatus::Malformed;
    result.text = missing ? "the code is not signed at all" : infoError;
  } else {
    result = cs::checkRecord(code.executable.get(), record, requirement, &digests_);
  }
  if (!result.ok()) {
    lines.push_back(kRefused + result.text);
    refuse(peer, lines);
    return std::nullopt;
  }
  // The collected lines are written here only for an accepted caller; on refusal they go out
  // through refuse() instead.
  for (const std::string& line : lines) logLine(line);
  return ValidatedCaller{std::move(peer), result.identifier};
}

// The returned function keeps a plain pointer to this validator, which must outlive it. The peer
// is copied in, and copies of the function share one RunningCodeCheck.
std::function<bool()> CallerValidator::frameCheck(const ValidatedCaller& caller) {
  auto check = std::make_shared<cs::RunningCodeCheck>();
  return [this, check, peer = caller.peer] {
    std::string why;
    if (check->check(peer, false, &why)) return true;
    refuse(peer, {kRefused + why});
    return false;
  };
}

}  // namespace helper
