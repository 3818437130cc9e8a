/*
 * Builds the temporary folder that the helper tests run in and reads back what happened there. The
 * constructor lays out the folders, installs the recording core and the fake tools, and fills in a
 * configuration that points at them. After that, tests and fakes talk through files named after
 * the core or tool path: the setters write ".state.json", while the readers parse ".log" or
 * ".calls" afresh on each call. Nothing is cached, so calls made by another process show up too. A
 * test sets the state, runs the helper code, then reads the logs.
 */
#include "helper_fixture.h"

#include "test_env.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace helpertest {

// Expects one complete JSON value per line and skips blank lines; a malformed line makes
// Json::parse throw.
std::vector<Json> jsonLines(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

bool startHoldingClient(QProcess& app, const std::string& program,
                        const std::string& socketDirectory) {
  app.start(QString::fromStdString(program),
            {QString::fromStdString(socketDirectory), "status", "hold"});
  // Collected across polls, because "holding" may arrive split over two reads.
  QByteArray out;
  return testsupport::waitFor(
      [&] {
        // Lets QProcess take in output without an event loop, for up to 50 ms a poll.
        app.waitForReadyRead(50);
        out += app.readAllStandardOutput();
        return out.contains("holding");
      },
      20000);
}

std::string buildPublicKey() {
  // Line ends are stripped so that the configuration holds the bare key text.
  std::string key = readFile((testsupport::outputDir() + "/codesign/signing.pub").toStdString());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

std::string buildPrivateKey() { return PLENVIK_TEST_SIGNING_KEY; }
std::string testClientPath() { return PLENVIK_TEST_CLIENT; }

Sandbox::Sandbox() {
  const std::string root = root_.path().toStdString();
  for (const char* sub : {"app/lib", "tools", "run", "state", "staging-parent"})
    QDir().mkpath(QString::fromStdString(root + "/" + sub));
  corePath_ = root + "/app/lib/libcore.so";
  const std::string lib = testsupport::outputDir().toStdString() + "/lib/";
  QFile::copy(QString::fromStdString(lib + "librecording-core.so"),
              QString::fromStdString(corePath_));
  ::chmod(corePath_.c_str(), 0755);
  // The tools are links, yet their state and log names are built from the link's path, so each
  // sandbox keeps its own.
  const std::string bin = testsupport::outputDir().toStdString() + "/bin/";
  ::symlink((bin + "fake-networksetup").c_str(), (root + "/tools/networksetup").c_str());
  ::symlink((bin + "fake-installer").c_str(), (root + "/tools/installer").c_str());

  config_.corePath = corePath_;
  config_.networkTool = root + "/tools/networksetup";
  config_.installerTool = root + "/tools/installer";
  // Neither "state/plenvik" nor the staging folder below is created here; a test that writes there
  // itself must make the folder first.
  config_.dnsSnapshotPath = root + "/state/plenvik/dns_state.json";
  config_.stagingDirectory = root + "/staging-parent/staging";
  config_.tunnelResolver = "100.64.164.3";
  config_.clientIdentifier = "com.plenvik424.mac";
  config_.packageIdentifier = "com.plenvik424.mac.package";
  // 1 << 20 is 1,048,576 bytes.
  config_.maxPackageBytes = 1 << 20;
  config_.installedVersion = "1.0.0";
  config_.team = PLENVIK_TEST_TEAM;
  config_.trustedKeys = {buildPublicKey()};
  config_.updateKeys = {buildPublicKey()};
  config_.xpc.socketDirectory = root + "/run";
  config_.xpc.privileged = geteuid() == 0;
  // Has to come after networkTool is set, since the state file's name is built from it. The empty
  // list lets networkState() parse before a test sets services.
  setNetworkState(Json{{"services", Json::array()}});
}

std::string Sandbox::path(const std::string& relative) const {
  return root_.path().toStdString() + "/" + relative;
}

std::vector<Json> Sandbox::coreCalls() const { return jsonLines(corePath_ + ".calls"); }

// Turns ["TunnelOption", key, value] into [key, value], keeping call order and repeated keys.
std::vector<std::vector<std::string>> Sandbox::coreOptions() const {
  std::vector<std::vector<std::string>> out;
  for (const Json& c : coreCalls())
    if (c[0] == "TunnelOption") out.push_back({c[1].get<std::string>(), c[2].get<std::string>()});
  return out;
}

std::vector<std::string> Sandbox::coreCallNames() const {
  std::vector<std::string> out;
  for (const Json& c : coreCalls()) out.push_back(c[0].get<std::string>());
  return out;
}

void Sandbox::clearCoreCalls() const { ::unlink((corePath_ + ".calls").c_str()); }

// Overwrites the whole file; to change one key, start from networkState().
void Sandbox::setNetworkState(const Json& state) const {
  writeFile(config_.networkTool + ".state.json", state.dump());
}

Json Sandbox::networkState() const {
  return Json::parse(readFile(config_.networkTool + ".state.json"));
}

std::vector<Json> Sandbox::networkToolLog() const {
  return jsonLines(config_.networkTool + ".log");
}

void Sandbox::clearNetworkToolLog() const { ::unlink((config_.networkTool + ".log").c_str()); }

void Sandbox::setInstallerState(const Json& state) const {
  writeFile(config_.installerTool + ".state.json", state.dump());
}

std::vector<Json> Sandbox::installerLog() const {
  return jsonLines(config_.installerTool + ".log");
}

// Call it after changing config(): the file holds the values of that moment. tunnelResolver,
// clientIdentifier and xpc.privileged are not written, so changes to them do not reach a helper
// started from this file.
std::string Sandbox::writeConfigFile() const {
  Json j{{"helper",
          {{"core_path", config_.corePath},
           {"network_tool", config_.networkTool},
           {"installer_tool", config_.installerTool},
           {"dns_snapshot", config_.dnsSnapshotPath},
           {"staging_dir", config_.stagingDirectory},
           {"socket_dir", config_.xpc.socketDirectory}}},
         {"codesign", {{"team", config_.team}, {"trusted_keys", config_.trustedKeys}}},
         {"update",
          {{"trusted_keys", config_.updateKeys},
           {"identifier", config_.packageIdentifier},
           {"max_package_bytes", config_.maxPackageBytes},
           {"installed_version", config_.installedVersion}}}};
  const std::string file = path("helper.json");
  // The mode set next is exact, so the umask does not decide who may write the file.
  writeFile(file, j.dump(2));
  ::chmod(file.c_str(), 0644);
  return file;
}

}  // namespace helpertest
