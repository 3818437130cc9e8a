#pragma once
// ZELTXPC: what the two native bridges use to reach the privileged helper. It carries the
// helper version and build that the application expects, installs the helper (pkexec and the
// fixed install tool, platform/servicemanagement), opens the XPC connection to the helper's
// service and asks a running helper whether it is older than expected.

#include "platform/servicemanagement/installer.h"
#include "platform/xpc/xpc.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {

// The installer's error.
struct XPCError {
  enum class Kind { helperInstallation, helperConnection, unknown };
  Kind kind = Kind::unknown;
  std::string text;

  // "Helper installation error. " + text, "Helper connection error. " + text, "Unknown error".
  std::string errorDescription() const;
};

// Where and how the helper is reached; from the settings with the installed paths as defaults.
struct HelperEndpoint {
  std::string installPath;  // the helper file whose presence means "installed"
  platform::xpc::Options xpc;
  platform::servicemanagement::InstallerConfig installer;

  static HelperEndpoint fromSettings();
};

// The application's information property list: the compiled-in values, each replaceable by
// the setting "host.info_plist.<key>". The empty text for a missing key.
std::string infoDictionaryValue(const std::string& key);

enum class VersionOrder { Ascending, Same, Descending };

// The order of the reported build against the expected one (Ascending: reported is lower).
VersionOrder compareVersionStrings(const std::string& expected, const std::string& reported);

class ZELTXPC {
 public:
  // `ver` and `bld` from "HelperCFBundleShortVersionString" and "HelperCFBundleVersion".
  ZELTXPC();
  explicit ZELTXPC(HelperEndpoint endpoint);

  const std::string& ver() const { return ver_; }
  const std::string& bld() const { return bld_; }
  const HelperEndpoint& endpoint() const { return endpoint_; }
  bool helperFileExists() const;

  // Installs (or replaces) the helper; blocks the caller while the authorisation dialog is up.
  std::optional<XPCError> installHelper() const;

  // A new, resumed connection to the helper. `onInterrupted` runs on the main queue when the
  // helper went away; `onInvalidated` on the connection's queue when the connection became
  // unusable. Never fails: an unreachable helper shows up as an invalidation or as errors of
  // single calls.
  std::shared_ptr<platform::xpc::Connection> connectHelper(
      std::function<void()> onInterrupted, std::function<void()> onInvalidated) const;

  // Whether the helper on `connection` is older than `bld`: true, false, or none when unknown
  // (no connection, a proxy error, no answer within 5 s). The completion runs exactly once, on
  // the connection's queue or on the main queue.
  void checkHelperVersion(const std::shared_ptr<platform::xpc::Connection>& connection,
                          std::function<void(std::optional<bool>)> completion) const;

 private:
  std::string ver_;
  std::string bld_;
  HelperEndpoint endpoint_;
};

// One console line of the host (standard output).
void consoleLine(const std::string& line);

}  // namespace host
