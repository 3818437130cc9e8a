/*
 * Loading starts from the built-in values and overwrites a field only when its key is present and
 * converts to the field's type. The file is checked in stages: it must exist, be a regular file on
 * a protected path, open, and parse as a JSON object; the first failed stage returns the built-in
 * values. After that, one bad entry costs only that entry.
 */
#include "settings.h"

#include "../proto/log.h"
#include "shared/protected_path.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace plenvik::core {
namespace {

// T comes from the field, so its declared type decides which JSON values are accepted. A failed
// get throws before the assignment, which leaves out unchanged.
template <typename T>
void read(const nlohmann::json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    net::log("setting ", key, " has the wrong type; the built-in value stays");
  }
}

}  // namespace

CoreSettings CoreSettings::load(const std::string& path) {
  CoreSettings s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  std::string why;
  if (!S_ISREG(st.st_mode) || !isProtectedPath(path, nullptr, &why)) {
    net::log("settings file ", path, " is not protected (", why, "); built-in values are used");
    return s;
  }
  std::ifstream in(path);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  // An empty file also ends here, as a discarded value that is not an object.
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) {
    net::log("settings file ", path, " is not a JSON object; built-in values are used");
    return s;
  }
  // Keys are flat names that contain the dot: {"proxy.httpPort": 8080} sets the port, while
  // {"proxy": {"httpPort": 8080}} is ignored.
  read(j, "node.trustedCaFile", s.trustedCaFile);
  read(j, "node.connectWaitMs", s.connectWaitMs);
  read(j, "node.maxStreamWindow", s.maxStreamWindow);
  read(j, "core.threads", s.threads);
  read(j, "guest.proofSecret", s.guestProofSecret);
  read(j, "guest.securityVersion", s.securityVersion);
  read(j, "guest.securityVersionKey", s.securityVersionKey);
  read(j, "guest.signKey", s.signKey);
  read(j, "network.tool", s.networkTool);
  read(j, "systemProxy.command", s.systemProxyCommand);
  read(j, "systemProxy.user", s.systemProxyUser);
  read(j, "proxy.address", s.proxyAddress);
  read(j, "proxy.httpPort", s.httpPort);
  read(j, "proxy.socksPort", s.socksPort);
  read(j, "proxy.headTimeoutMs", s.headTimeoutMs);
  read(j, "tools.passEnvironment", s.passEnvironment);
  read(j, "tunnel.device", s.tunDevice);
  read(j, "tunnel.mtu", s.tunMtu);
  read(j, "tunnel.address", s.tunAddress);
  read(j, "tunnel.address6", s.tunAddress6);
  read(j, "tunnel.resolver", s.resolver);
  read(j, "tunnel.maxHostRoutes", s.maxHostRoutes);
  read(j, "tunnel.offload", s.tunOffload);
  read(j, "tunnel.datagrams", s.tunDatagrams);
  read(j, "rules.matchLimit", s.regexMatchLimit);
  read(j, "log.file", s.logFile);
  return s;
}

}  // namespace plenvik::core
