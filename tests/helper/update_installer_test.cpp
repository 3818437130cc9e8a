// The update install: the package checks and their codes, the signature on the staged copy,
// the installer tool, and the end of the calling application.

#include "update_installer.h"
#include "helper_fixture.h"

#include "platform/codesign/signature.h"
#include "platform/process/process.h"

#include <QDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace helpertest;
using helper::UpdateInstaller;

namespace {

class UpdateInstallerTest : public ::testing::Test {
 protected:
  UpdateInstallerTest()
      : installer({sandbox.config().installerTool, sandbox.config().stagingDirectory,
                   "com.plenvik424.mac", sandbox.config().team, sandbox.config().updateKeys}) {
    QDir().mkpath(QString::fromStdString(sandbox.path("downloads")));
  }

  std::string package(const std::string& name, const std::string& bytes, bool sign = true,
                      const std::string& identifier = "com.plenvik424.mac") {
    const std::string path = sandbox.path("downloads/" + name);
    writeFile(path, bytes);
    std::string error;
    if (sign) {
      EXPECT_TRUE(platform::codesign::signFile(buildPrivateKey(), path, identifier,
                                               sandbox.config().team, &error))
          << error;
    }
    return path;
  }
  std::optional<shared::HelperError> install(
      const std::string& path, int pid = 0,
      const platform::codesign::PeerProcess* caller = nullptr) {
    return installer.install(path, pid, caller);
  }
  static void expectError(const std::optional<shared::HelperError>& e, std::int64_t code,
                          const std::string& text) {
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->domain, "com.plenvik424.mac.helper");
    EXPECT_EQ(e->code, code);
    EXPECT_EQ(e->userInfo, (std::map<std::string, std::string>{{"Error", text}}));
  }

  Sandbox sandbox;
  UpdateInstaller installer;
};

TEST_F(UpdateInstallerTest, RefusesMissingUnopenableAndMalformedPackages) {
  const std::string good = package("good.pkg", "xar!payload");
  ::symlink(good.c_str(), sandbox.path("downloads/link.pkg").c_str());
  ::symlink(sandbox.path("downloads").c_str(), sandbox.path("linked-folder").c_str());
  QDir().mkpath(QString::fromStdString(sandbox.path("downloads/folder.pkg")));
  ::mkfifo(sandbox.path("downloads/fifo.pkg").c_str(), 0600);
  const struct {
    std::string path;
    std::int64_t code;
    std::string text;
  } cases[] = {
      {sandbox.path("downloads/missing.pkg"), 1, "Installer path does not exist."},
      {sandbox.path("downloads/link.pkg"), 1,
       "Unable to open the file at " + sandbox.path("downloads/link.pkg") + "."},
      {sandbox.path("linked-folder/good.pkg"), 1,
       "Unable to open the file at " + sandbox.path("linked-folder/good.pkg") + "."},
      {sandbox.path("downloads/folder.pkg"), 1,
       "Unable to open the file at " + sandbox.path("downloads/folder.pkg") + "."},
      {sandbox.path("downloads/fifo.pkg"), 1,
       "Unable to open the file at " + sandbox.path("downloads/fifo.pkg") + "."},
      {package("empty.pkg", ""), 2, "Installer file is not a valid .pkg file."},
      {package("short.pkg", "xa"), 2, "Installer file is not a valid .pkg file."},
      {package("wrong.pkg", "xar?payload"), 2, "Installer file is not a valid .pkg file."},
  };
  for (const auto& c : cases) expectError(install(c.path), c.code, c.text);
  EXPECT_TRUE(sandbox.installerLog().empty()) << "no installer was started";
}

TEST_F(UpdateInstallerTest, RefusesAPackageWhoseSignatureFails) {
  const std::string otherKey = sandbox.path("other.pem");
  ASSERT_TRUE(platform::codesign::generateKeyPair(otherKey, sandbox.path("other.pub"), nullptr));
  const std::string unsigned_ = package("unsigned.pkg", "xar!a", false);
  const std::string foreign = package("foreign.pkg", "xar!b", false);
  ASSERT_TRUE(platform::codesign::signFile(otherKey, foreign, "com.plenvik424.mac",
                                           sandbox.config().team, nullptr));
  const std::string tampered = package("tampered.pkg", "xar!c");
  writeFile(tampered, "xar!c-changed");
  const std::string otherApp = package("other-app.pkg", "xar!d", true, "com.example.other");
  for (const std::string& path : {unsigned_, foreign, tampered, otherApp})
    expectError(install(path), UpdateInstaller::kSignatureRefused,
                "Installer package signature is not valid.");
  EXPECT_TRUE(sandbox.installerLog().empty());
  EXPECT_TRUE(QDir(QString::fromStdString(sandbox.config().stagingDirectory)).isEmpty())
      << "refused copies are removed";
}

TEST_F(UpdateInstallerTest, InstallsTheCheckedCopyAndReportsTheInstallersStatus) {
  const std::string path = package("good.pkg", "xar!the package");
  EXPECT_FALSE(install(path).has_value());
  const auto log = sandbox.installerLog();
  ASSERT_EQ(log.size(), 2u);
  const std::string staged = log[0][1].get<std::string>();
  EXPECT_EQ(log[0], Json::array({"-pkg", staged, "-target", "/"}));
  EXPECT_EQ(staged.rfind(sandbox.config().stagingDirectory + "/", 0), 0u)
      << "the copy in the staging folder";
  EXPECT_EQ(readFile(sandbox.config().installerTool + ".installed"), "xar!the package");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.config().stagingDirectory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(QDir(QString::fromStdString(sandbox.config().stagingDirectory)).isEmpty());

  sandbox.setInstallerState(Json{{"status", 1}});
  expectError(install(path), 3, "Installer process failed with status 1.");
}

TEST_F(UpdateInstallerTest, AMissingInstallerIsReportedWithTheLaunchError) {
  UpdateInstaller broken({sandbox.path("tools/none"), sandbox.config().stagingDirectory,
                          "com.plenvik424.mac", sandbox.config().team,
                          sandbox.config().updateKeys});
  const auto e = broken.install(package("good.pkg", "xar!x"), 0, nullptr);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(e->code, ENOENT);
}

TEST_F(UpdateInstallerTest, EndsOnlyTheValidatedCallerThroughItsPidfd) {
  const std::string path = package("good.pkg", "xar!x");
  auto caller = [](platform::process::Child& child) {
    EXPECT_EQ(platform::process::spawnDetached("/bin/sleep", {"30"}, child), 0);
    platform::codesign::PeerProcess peer;
    peer.pid = child.pid();
    peer.pidfd = std::make_shared<platform::UniqueFd>(::dup(child.pidfd()));
    return peer;
  };
  platform::process::Child app;
  const auto peer = caller(app);
  for (int other : {0, 1, -1, app.pid() + 100000}) {
    EXPECT_FALSE(install(path, other, &peer).has_value());
    EXPECT_TRUE(peer.alive()) << "process id " << other << " is not the caller's";
  }
  EXPECT_FALSE(install(path, app.pid(), &peer).has_value());
  EXPECT_EQ(app.wait(), -1) << "ended by a signal";
  // The caller already gone: the installation goes on and nothing is reported.
  EXPECT_FALSE(install(path, peer.pid, &peer).has_value());
}

}  // namespace
