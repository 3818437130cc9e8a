/*
 * Finds, installs and connects to the helper, and decides whether the running one is outdated. An
 * endpoint read from the settings supplies the install path and the XPC limits, and the expected
 * version strings are read once when the object is built. A connection from connectHelper is what
 * checkHelperVersion needs; it asks the helper for its build and compares that with the expected
 * one, number by number. Outcomes reach the caller through callbacks that run on different queues,
 * so the caller has to move to the main queue where its state requires it.
 */
#include "zelt_xpc.h"

#include "main_queue.h"

#include "platform/config/settings.h"
#include "platform/servicemanagement/install_paths.h"
#include "shared/helper_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#ifndef PLENVIK_EXPECTED_HELPER_VERSION
#define PLENVIK_EXPECTED_HELPER_VERSION ""
#endif
#ifndef PLENVIK_EXPECTED_HELPER_BUILD
#define PLENVIK_EXPECTED_HELPER_BUILD ""
#endif

namespace host {

namespace {

using platform::Settings;

std::string setting(const char* key, const std::string& fallback) {
  return Settings::instance()
      .text(QString::fromLatin1(key), QString::fromStdString(fallback))
      .toStdString();
}

std::vector<std::string> splitDots(const std::string& s) {
  // Starts with one empty part, so the result is never empty, and empty parts are kept: "1..2"
  // gives "1", "" and "2". joinDots therefore restores the input exactly.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '.')
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

std::string joinDots(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

// The cast matters: passing a negative char to std::isdigit is undefined behaviour.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Numeric string comparison: runs of digits compare by their value, other characters one by
// one by their code.
int numericCompare(const std::string& a, const std::string& b) {
  // The two positions move separately, because equal numbers can differ in length, such as "01"
  // and "1".
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Leading zeros are skipped but the last digit stays, so "007" becomes "7" and "000" becomes
      // "0".
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string da = a.substr(si, ei - si), db = b.substr(sj, ej - sj);
      // Without leading zeros the longer run is the larger number, and runs of equal length sort
      // correctly as text. In "1.10" against "1.9" the runs "10" and "9" have lengths 2 and 1, so
      // the first is greater. Nothing is converted to an integer, so long runs cannot overflow.
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // Everything compared so far was equal, so the string with characters left over is the greater
  // one.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

void consoleLine(const std::string& line) {
  // Lines come from the main queue and from connection callbacks; the lock keeps each line and its
  // flush together.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string XPCError::errorDescription() const {
  switch (kind) {
    case Kind::helperInstallation:
      return "Helper installation error. " + text;
    case Kind::helperConnection:
      return "Helper connection error. " + text;
    case Kind::unknown:
      break;
  }
  return "Unknown error";
}

HelperEndpoint HelperEndpoint::fromSettings() {
  namespace sm = platform::servicemanagement;
  HelperEndpoint e;
  e.installPath = setting("helper.install_path", sm::kHelperInstallPath);
  e.xpc.socketDirectory = setting("helper.socket_dir", sm::kSocketDirectory);
  // The helper is always root's (or, in the development arrangement, this user's own): neither
  // its trust nor the program that installs it is the user's configuration to choose.
  e.xpc.privileged = true;
  // A helper run by this user (a development arrangement) is trusted as root's would be; no
  // other user's is.
  if (Settings::instance().flag(QStringLiteral("helper.user_mode"), false))
    e.xpc.trustedUser = ::geteuid();
  // The limits already in the structure serve as fallbacks, so an unset key leaves them unchanged.
  e.xpc.maxFrameBytes = static_cast<std::size_t>(Settings::instance().integer(
      QStringLiteral("xpc.max_frame_bytes"), static_cast<qint64>(e.xpc.maxFrameBytes)));
  e.xpc.maxStringBytes = static_cast<std::size_t>(Settings::instance().integer(
      QStringLiteral("xpc.max_string_bytes"), static_cast<qint64>(e.xpc.maxStringBytes)));
  return e;
}

std::string infoDictionaryValue(const std::string& key) {
  static const std::map<std::string, std::string> compiled{
      {"CFBundleIdentifier", "com.plenvik424.mac"},
      {"HelperCFBundleShortVersionString", PLENVIK_EXPECTED_HELPER_VERSION},
      {"HelperCFBundleVersion", PLENVIK_EXPECTED_HELPER_BUILD}};
  const auto found = Settings::instance().find(QString::fromStdString("host.info_plist." + key));
  // A setting takes precedence over the compiled value even when it is not a string; it then gives
  // an empty string instead of falling back to the table. A key known to neither also gives an
  // empty string.
  if (found) return found->is_string() ? found->get<std::string>() : std::string();
  const auto it = compiled.find(key);
  return it == compiled.end() ? std::string() : it->second;
}

// The result describes the reported version relative to the expected one: Ascending means the
// reported one is older. Expected "1.10" with reported "1.9" gives Ascending.
VersionOrder compareVersionStrings(const std::string& expected, const std::string& reported) {
  auto e = splitDots(expected), r = splitDots(reported);
  std::string ee = expected, rr = reported;
  // The shorter version is padded with zero parts, so "1.2" and "1.2.0" count as the same;
  // otherwise the leftover ".0" would make the longer one greater. Expected "1.2" with reported
  // "1.2.1" compares as "1.2.0" and gives Descending.
  if (e.size() != r.size()) {
    while (e.size() < r.size()) e.emplace_back("0");
    while (r.size() < e.size()) r.emplace_back("0");
    ee = joinDots(e);
    rr = joinDots(r);
  }
  const int c = numericCompare(rr, ee);
  return c < 0 ? VersionOrder::Ascending : c == 0 ? VersionOrder::Same : VersionOrder::Descending;
}

ZELTXPC::ZELTXPC() : ZELTXPC(HelperEndpoint::fromSettings()) {}

ZELTXPC::ZELTXPC(HelperEndpoint endpoint)
    : ver_(infoDictionaryValue("HelperCFBundleShortVersionString")),
      bld_(infoDictionaryValue("HelperCFBundleVersion")),
      endpoint_(std::move(endpoint)) {}

bool ZELTXPC::helperFileExists() const {
  struct stat st {};
  // Tests only that the path can be reached; it does not show that the helper runs or which
  // version it is.
  return ::stat(endpoint_.installPath.c_str(), &st) == 0;
}

// An empty optional means success. The two authorization outcomes have fixed texts, while a failed
// installation adds the installer's own detail.
std::optional<XPCError> ZELTXPC::installHelper() const {
  using platform::servicemanagement::InstallOutcome;
  const auto result = platform::servicemanagement::installPrivilegedHelper(endpoint_.installer);
  switch (result.outcome) {
    case InstallOutcome::Installed:
      return std::nullopt;
    case InstallOutcome::AuthorizationUnavailable:
      return XPCError{XPCError::Kind::helperInstallation,
                      "Unable to get a valid empty authorization reference to load Helper daemon"};
    case InstallOutcome::AuthorizationRefused:
      return XPCError{
          XPCError::Kind::helperInstallation,
          "Unable to get a valid loading authorization reference to load Helper daemon"};
    case InstallOutcome::InstallFailed:
      break;
  }
  return XPCError{XPCError::Kind::helperInstallation,
                  "Error while installing the Helper: " + result.detail};
}

std::shared_ptr<platform::xpc::Connection> ZELTXPC::connectHelper(
    std::function<void()> onInterrupted, std::function<void()> onInvalidated) const {
  auto connection = platform::xpc::Connection::toService(shared::kHelperServiceName, endpoint_.xpc);
  // The path is copied so that the handler does not depend on this object still existing when the
  // connection ends.
  const std::string installPath = endpoint_.installPath;
  connection->setInvalidationHandler([installPath, onInvalidated = std::move(onInvalidated)] {
    struct stat st {};
    consoleLine(::stat(installPath.c_str(), &st) == 0
                    ? "Unable to connect to Helper although it is installed"
                    : "Helper is not installed");
    // This runs on whichever thread invalidates the connection, whereas the interruption callback
    // below is moved to the main queue. The receiver of onInvalidated has to make that hop itself.
    if (onInvalidated) onInvalidated();
  });
  connection->setInterruptionHandler([onInterrupted = std::move(onInterrupted)] {
    if (onInterrupted) onMain(onInterrupted);
  });
  // Both handlers are set before resume, so an early failure of the connection is not missed.
  connection->resume();
  return connection;
}

// Completes once with true for an outdated helper, false for one that is current or newer, and
// nullopt when the version could not be learned. Without a connection the completion runs before
// this method returns; otherwise it may run on another queue.
void ZELTXPC::checkHelperVersion(const std::shared_ptr<platform::xpc::Connection>& connection,
                                 std::function<void(std::optional<bool>)> completion) const {
  if (!connection) {
    consoleLine("Helper not initialized");
    completion(std::nullopt);
    return;
  }
  const AttemptGuard guard;
  auto done = std::make_shared<std::function<void(std::optional<bool>)>>(std::move(completion));
  auto proxy = shared::remoteHelper(
      platform::xpc::RemoteProxy(connection, [guard, done](const platform::xpc::Error&) {
        if (guard.claim()) (*done)(std::nullopt);
      }));
  const std::string expected = bld_;
  proxy->getVersionWithCompletion([guard, done, expected](std::string, std::string build) {
    // Only the build decides; the version string that comes with it is ignored. With "42"
    // expected, a reported "41" gives true, while "42" and "43" give false.
    if (guard.claim()) (*done)(compareVersionStrings(expected, build) == VersionOrder::Ascending);
  });
  afterOnMain(std::chrono::seconds(5), [guard, done] {
    if (guard.claim()) (*done)(std::nullopt);
  });
}

}  // namespace host
