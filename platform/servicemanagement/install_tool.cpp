// plenvik-install-helper: installs the privileged helper. Run as root by pkexec; it takes no
// arguments and reads nothing from its caller or its environment: the helper it installs (the
// one the application carries), where it goes and the keys that must have signed it are fixed
// when it is built.
//
// Steps: open the carried helper and its signature without following links; copy both into
// the install folder under fresh names; check the copy's signature; make it executable; write
// the systemd units; add the installing user (PKEXEC_UID, which pkexec itself sets) to the
// users the helper's configuration allows to connect; move the copies into place in one step
// each; start the helper's socket.
// Exit codes: installer.h. The last line on standard error says what failed.
//
// The test build (PLENVIK_INSTALL_TOOL_TESTING) reads the same settings from the JSON file named
// by PLENVIK_INSTALL_TOOL_CONFIG instead, so that tests install into a folder of their own.

#include "platform/codesign/signature.h"
#include "platform/codesign/staged_copy.h"
#include "platform/process/process.h"
#include "platform/servicemanagement/install_paths.h"
#include "platform/servicemanagement/installer.h"
#include "platform/servicemanagement/units.h"

#include "build_signing_key.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef PLENVIK_BUNDLED_HELPER_PATH
#define PLENVIK_BUNDLED_HELPER_PATH "/opt/plenvik/libexec/com.plenvik424.mac.helper"
#endif
#ifndef PLENVIK_TEAM_ID
#define PLENVIK_TEAM_ID ""
#endif

namespace {

using namespace platform::servicemanagement;
namespace codesign = platform::codesign;
using Json = nlohmann::json;

struct ToolConfig {
  std::string source = PLENVIK_BUNDLED_HELPER_PATH;
  std::string destination = kHelperInstallPath;
  std::string unitDirectory = kSystemdUnitDirectory;
  UnitPaths units = installedUnitPaths();
  std::string identifier = "com.plenvik424.mac.helper";
  std::string team = PLENVIK_TEAM_ID;
  std::vector<std::string> trustedKeys{PLENVIK_BUILD_SIGNING_KEY};
  std::vector<std::vector<std::string>> activate;
};

int fail(int code, const std::string& why) {
  std::cerr << why << std::endl;
  return code;
}

std::vector<std::vector<std::string>> systemdActivation() {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0) return {};
  const std::string unit = kHelperUnitName;
  return {{"/bin/systemctl", "daemon-reload"},
          // An older helper that still runs ends, so that the next connection starts this one.
          {"/bin/systemctl", "stop", unit + ".service"},
          {"/bin/systemctl", "enable", "--now", unit + ".socket"}};
}

bool loadConfig(ToolConfig& c, std::string& why) {
  c.activate = systemdActivation();
#ifdef PLENVIK_INSTALL_TOOL_TESTING
  const char* file = std::getenv("PLENVIK_INSTALL_TOOL_CONFIG");
  if (!file) {
    why = "PLENVIK_INSTALL_TOOL_CONFIG is not set";
    return false;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) {
    why = std::string("cannot read ") + file;
    return false;
  }
  c.source = j.value("source", c.source);
  c.destination = j.value("destination", c.destination);
  c.unitDirectory = j.value("unit_dir", c.unitDirectory);
  c.units.helperPath = c.destination;
  c.units.configPath = j.value("helper_config", c.units.configPath);
  c.units.socketPath = j.value("socket", c.units.socketPath);
  c.team = j.value("team", c.team);
  if (j.contains("trusted_keys")) c.trustedKeys = j["trusted_keys"].get<std::vector<std::string>>();
  if (j.contains("activate"))
    c.activate = j["activate"].get<std::vector<std::vector<std::string>>>();
#else
  (void)why;
#endif
  return true;
}

bool makeFolders(const std::string& file) {
  std::string dir;
  std::stringstream parts(file.substr(0, file.rfind('/')));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    dir += "/" + part;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes a whole file through a fresh name beside it and a rename.
bool writeAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string tmp = path + ".tmp-" + codesign::randomName();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Adds `uid` to "helper.allowed_users" of the helper's configuration, keeping everything else
// in it. A configuration that is not a root-owned regular file nobody else may write is not
// taken over.
bool allowUser(const std::string& configPath, unsigned long uid, std::string& why) {
  Json config = Json::object();
  const int fd = codesign::openNoLinks(configPath);
  if (fd >= 0) {
    struct stat st {};
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                        (st.st_mode & 022) == 0 && st.st_size < (1 << 20);
    while (usable && (n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    config = usable ? Json::parse(text, nullptr, false) : Json();
    if (!config.is_object()) {
      why = "the helper's configuration " + configPath + " cannot be used";
      return false;
    }
  } else if (errno != ENOENT) {
    why = "the helper's configuration " + configPath + " cannot be opened";
    return false;
  }
  Json& helper = config["helper"];
  if (!helper.is_object()) helper = Json::object();
  Json& users = helper["allowed_users"];
  if (!users.is_array()) users = Json::array();
  for (const Json& u : users)
    if (u.is_number_unsigned() && u.get<unsigned long>() == uid) return true;
  users.push_back(uid);
  if (!makeFolders(configPath) || !writeAtomically(configPath, config.dump(2) + "\n", 0644)) {
    why = "cannot write the helper's configuration " + configPath;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return fail(kToolConfigurationError, "plenvik-install-helper takes no arguments");
  if (::geteuid() != 0)
    return fail(kToolConfigurationError, "plenvik-install-helper must run as root");
  ::umask(022);
  ToolConfig c;
  std::string why;
  if (!loadConfig(c, why)) return fail(kToolConfigurationError, why);

  const int source = codesign::openNoLinks(c.source);
  struct stat st {};
  if (source < 0 || ::fstat(source, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(kToolSourceUnusable, "cannot open the helper at " + c.source);
  const int signature = codesign::openNoLinks(codesign::signaturePathFor(c.source));
  if (signature < 0)
    return fail(kToolSignatureRefused, "the helper at " + c.source + " is not signed");

  if (!makeFolders(c.destination))
    return fail(kToolInstallFailed, "cannot make the folder of " + c.destination);
  const std::string base = c.destination + ".new-" + codesign::randomName();
  codesign::StagedFile copy, copySignature;
  if (!codesign::stage(source, base, copy) ||
      !codesign::stage(signature, codesign::signaturePathFor(base), copySignature))
    return fail(kToolInstallFailed, "cannot copy the helper beside " + c.destination);
  ::close(source);
  ::close(signature);

  codesign::Requirement requirement;
  if (!codesign::createRequirement(codesign::requirementText(c.identifier, c.team), c.trustedKeys,
                                   requirement, &why))
    return fail(kToolConfigurationError, why);
  const auto check = codesign::checkFile(copy.fd, copySignature.path, requirement, nullptr);
  if (!check.ok())
    return fail(kToolSignatureRefused, "the helper's signature is refused: " + check.text);

  if (::fchmod(copy.fd, 0755) != 0 || ::fchmod(copySignature.fd, 0644) != 0)
    return fail(kToolInstallFailed,
                std::string("cannot set the helper's mode: ") + std::strerror(errno));

  const std::string unitBase = c.unitDirectory + "/" + kHelperUnitName;
  if (!makeFolders(unitBase) || !writeAtomically(unitBase + ".socket", socketUnit(c.units), 0644) ||
      !writeAtomically(unitBase + ".service", serviceUnit(c.units), 0644))
    return fail(kToolInstallFailed, "cannot write the units in " + c.unitDirectory);

  // The user who asked for the installation may connect; pkexec names them, the caller cannot.
  if (const char* installing = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(installing, &end, 10);
    if (end == installing || *end != '\0')
      return fail(kToolConfigurationError, "PKEXEC_UID is not a user");
    if (uid != 0 && !allowUser(c.units.configPath, uid, why)) return fail(kToolInstallFailed, why);
  }

  if (::rename(copySignature.path.c_str(), codesign::signaturePathFor(c.destination).c_str()) != 0)
    return fail(kToolInstallFailed,
                std::string("cannot install the signature: ") + std::strerror(errno));
  copySignature.keep();
  if (::rename(copy.path.c_str(), c.destination.c_str()) != 0)
    return fail(kToolInstallFailed,
                std::string("cannot install the helper: ") + std::strerror(errno));
  copy.keep();

  for (const auto& command : c.activate) {
    if (command.empty()) continue;
    const auto r = platform::process::run(command[0], {command.begin() + 1, command.end()},
                                          std::chrono::seconds(60));
    // Stopping a helper that does not run is not a failure.
    const bool optional = command.size() > 1 && command[1] == "stop";
    if ((r.launchError != 0 || r.exitStatus != 0) && !optional)
      return fail(kToolActivationFailed, "cannot start the helper's socket: " + command[0] + " " +
                                             (command.size() > 1 ? command[1] : std::string()) +
                                             " failed");
  }
  std::cout << "installed " << c.destination << std::endl;
  return kToolInstalled;
}
