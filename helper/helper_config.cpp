/*
 * Turns the process settings into the helper's configuration, with a built-in default behind each
 * setting read by key. loadConfigFile() has to run before fromSettings(), because the returned
 * struct holds copies and settings loaded later do not reach it. The file is checked for type and
 * protection before its content is parsed.
 */
#include "helper_config.h"

#include "platform/config/settings.h"
#include "platform/servicemanagement/install_paths.h"

#include "build_signing_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef PLENVIK_APP_VERSION
#error "PLENVIK_APP_VERSION must come from the build"
#endif
#ifndef PLENVIK_TEAM_ID
#error "PLENVIK_TEAM_ID must come from the build"
#endif

namespace helper {

namespace {

// Converts between the plain strings used in the helper and the Qt strings of the settings; the
// fallback is returned when the settings have no value for the key.
std::string text(const char* key, const char* fallback) {
  return platform::Settings::instance()
      .text(QString::fromUtf8(key), QString::fromUtf8(fallback))
      .toStdString();
}

std::vector<std::string> list(const char* key, const std::vector<std::string>& fallback) {
  QStringList qfallback;
  for (const auto& s : fallback) qfallback << QString::fromStdString(s);
  std::vector<std::string> out;
  for (const QString& s : platform::Settings::instance().list(QString::fromUtf8(key), qfallback))
    out.push_back(s.toStdString());
  return out;
}

}  // namespace

HelperConfig HelperConfig::fromSettings() {
  namespace sm = platform::servicemanagement;
  auto& settings = platform::Settings::instance();
  HelperConfig c;
  c.corePath = text("helper.core_path", sm::kCorePath);
  c.networkTool = text("helper.network_tool", sm::kNetworkToolPath);
  c.installerTool = text("helper.installer_tool", sm::kInstallerToolPath);
  c.dnsSnapshotPath = text("helper.dns_snapshot", sm::kDnsSnapshotPath);
  c.stagingDirectory = text("helper.staging_dir", sm::kUpdateStagingDirectory);
  c.tunnelResolver = text("dns.tunnel_resolver", "100.64.164.3");
  c.clientIdentifier = text("codesign.identifier", "com.plenvik424.mac");
  c.team = text("codesign.team", PLENVIK_TEAM_ID);
  // Callers and update packages have separate key lists that share one default, the build's
  // signing key. Overriding one list leaves the other as it was.
  c.trustedKeys = list("codesign.trusted_keys", {PLENVIK_BUILD_SIGNING_KEY});
  c.updateKeys = list("update.trusted_keys", {PLENVIK_BUILD_SIGNING_KEY});
  // Packages are signed under an identifier of their own: the application's signature cannot
  // be passed off as a package's.
  c.packageIdentifier = text("update.identifier", "com.plenvik424.mac.package");
  // The default is 1 << 30 = 1073741824 bytes (1 GiB). The shift is done on a 64-bit value to
  // match the setting's type.
  c.maxPackageBytes = static_cast<std::uint64_t>(
      settings.integer(QStringLiteral("update.max_package_bytes"), qint64{1} << 30));
  c.installedVersion = text("update.installed_version", PLENVIK_APP_VERSION);
  c.xpc.socketDirectory = text("helper.socket_dir", sm::kSocketDirectory);
  c.xpc.privileged = true;
  // Who may connect besides root (the install tool writes the installing user).
  if (const auto users = settings.find(QStringLiteral("helper.allowed_users"));
      users && users->is_array())
    for (const auto& uid : *users)
      if (uid.is_number_unsigned()) c.xpc.allowedUsers.push_back(uid.get<uid_t>());
  // The defaults are 4 << 20 = 4194304 bytes for a frame and 1 << 20 = 1048576 for a string, so a
  // single string at its limit still fits in a frame.
  c.xpc.maxFrameBytes =
      static_cast<std::size_t>(settings.integer(QStringLiteral("xpc.max_frame_bytes"), 4 << 20));
  c.xpc.maxStringBytes =
      static_cast<std::size_t>(settings.integer(QStringLiteral("xpc.max_string_bytes"), 1 << 20));
  return c;
}

// Returns true without loading anything when an optional file is absent. `error` may be null and
// is written only on failure.
bool loadConfigFile(const std::string& path, bool mustExist, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only absence is excused. Any other failure, such as a folder that cannot be searched, is an
    // error even for an optional file, so that a configuration that exists is not silently
    // replaced by the defaults.
    if (errno == ENOENT && !mustExist) return true;
    if (error) *error = "cannot read the configuration " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  // The protection check comes before loadFile(), because the file names the tools to run and the
  // keys to accept.
  if (!S_ISREG(st.st_mode) || !isProtectedPath(path, nullptr, &why)) {
    if (error) *error = "the configuration " + path + " is not protected: " + why;
    return false;
  }
  QString message;
  if (!platform::Settings::instance().loadFile(QString::fromStdString(path), &message)) {
    if (error) *error = message.toStdString();
    return false;
  }
  return true;
}

}  // namespace helper
