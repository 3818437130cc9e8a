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

// Exercises UpdateInstaller on packages written to a sandbox, with a recording tool in place of
// the system's installer. The package method writes a file and, unless told otherwise, a signature
// beside it; install passes the path on, and the tests then look at three things: the returned
// error, the tool's log and the staging folder. Refused packages must leave the log empty, and
// copies must be gone after success and refusal alike. The installer remembers the version it
// installed last, so the order of installs within one test matters.
class UpdateInstallerTest : public ::testing::Test {
 protected:
  UpdateInstallerTest() : installer(configFor(sandbox)) {
    QDir().mkpath(QString::fromStdString(sandbox.path("downloads")));
  }
  // The values are given by position, so their order has to match the fields of
  // UpdateInstallerConfig.
  static helper::UpdateInstallerConfig configFor(const Sandbox& s) {
    const auto& c = s.config();
    return {c.installerTool, c.stagingDirectory, c.packageIdentifier, c.team,
            c.updateKeys,    c.maxPackageBytes,  c.installedVersion};
  }

  // Writes a package and signs it with the build key; identifier and version become part of the
  // signature. The default 1.0.1 is newer than the sandbox's installed version, so a package made
  // with defaults passes the version check. With sign set to false no ".sig" file is written, and
  // a test can put its own there.
  std::string package(const std::string& name, const std::string& bytes, bool sign = true,
                      const std::string& identifier = "com.plenvik424.mac.package",
                      const std::string& version = "1.0.1") {
    const std::string path = sandbox.path("downloads/" + name);
    writeFile(path, bytes);
    std::string error;
    if (sign) {
      EXPECT_TRUE(platform::codesign::signFile(buildPrivateKey(), path, identifier,
                                               sandbox.config().team, &error, version))
          << error;
    }
    return path;
  }
  // No staged copy is left (the record of the installed version stays).
  bool stagingEmpty() const {
    // System and Hidden widen the listing to dot files, dangling links and special files, which Qt
    // leaves out by default.
    return QDir(QString::fromStdString(sandbox.config().stagingDirectory))
        .entryList({"update-*"}, QDir::AllEntries | QDir::System | QDir::Hidden)
        .isEmpty();
  }
  // By default no process id and no caller are given, so nothing is there to be ended after the
  // install.
  std::optional<shared::HelperError> install(
      const std::string& path, int pid = 0,
      const platform::codesign::PeerProcess* caller = nullptr) {
    return installer.install(path, pid, caller);
  }
  // The assertion comes first because the lines after it dereference the optional. userInfo is
  // compared as a whole, so an additional key fails as well.
  static void expectError(const std::optional<shared::HelperError>& e, std::int64_t code,
                          const std::string& text) {
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->domain, "com.plenvik424.mac.helper");
    EXPECT_EQ(e->code, code);
    EXPECT_EQ(e->userInfo, (std::map<std::string, std::string>{{"Error", text}}));
  }

  // Declared before installer, which is built from this sandbox's configuration.
  Sandbox sandbox;
  UpdateInstaller installer;
};

TEST_F(UpdateInstallerTest, RefusesMissingUnopenableAndMalformedPackages) {
  // Properly signed, so the two cases that reach it through a link can fail only because of the
  // link: one is the file itself, the other a folder on the way to it.
  const std::string good = package("good.pkg", "xar!payload");
  ::symlink(good.c_str(), sandbox.path("downloads/link.pkg").c_str());
  ::symlink(sandbox.path("downloads").c_str(), sandbox.path("linked-folder").c_str());
  QDir().mkpath(QString::fromStdString(sandbox.path("downloads/folder.pkg")));
  ::mkfifo(sandbox.path("downloads/fifo.pkg").c_str(), 0600);
  // Code 1 stands for a package that cannot be opened, code 2 for content that is not a package. A
  // missing signature counts as the first. The fifo has no writer, so a plain blocking open would
  // hang the test instead of giving an answer. The last three files are signed, so it is their
  // content that fails: nothing, fewer than the four bytes "xar!", and four different ones.
  const struct {
    std::string path;
    std::int64_t code;
    std::string text;
  } cases[] = {
      {sandbox.path("downloads/missing.pkg"), 1,
       "Unable to open the file at " + sandbox.path("downloads/missing.pkg") + "."},
      {package("unsigned.pkg", "xar!payload", false), 1,
       "Unable to open the file at " + sandbox.path("downloads/unsigned.pkg") + "."},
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
  // An empty signature object. With no ".sig" at all the answer would be code 1, as in the test
  // above, and the signature check would not be reached.
  writeFile(unsigned_ + ".sig", "{}");
  const std::string foreign = package("foreign.pkg", "xar!b", false);
  ASSERT_TRUE(platform::codesign::signFile(otherKey, foreign, "com.plenvik424.mac",
                                           sandbox.config().team, nullptr));
  const std::string tampered = package("tampered.pkg", "xar!c");
  // Rewrites the package after signing and leaves the signature as it was, so the signed content
  // no longer matches.
  writeFile(tampered, "xar!c-changed");
  const std::string otherApp = package("other-app.pkg", "xar!d", true, "com.example.other");
  // The application's own signature is not a package's.
  const std::string application = package("application.pkg", "xar!e", true, "com.plenvik424.mac");
  // All five begin with "xar!", so their content looks like a package and the signature is what
  // decides.
  for (const std::string& path : {unsigned_, foreign, tampered, otherApp, application})
    expectError(install(path), UpdateInstaller::kSignatureRefused,
                "Installer package signature is not valid.");
  EXPECT_TRUE(sandbox.installerLog().empty());
  EXPECT_TRUE(stagingEmpty()) << "refused copies are removed";
}

// The caller names any path: a file it cannot read, a link, a device, a huge sparse file.
// Every one is answered alike, before anything is copied.
TEST_F(UpdateInstallerTest, EveryPathItWillNotUseIsOneAnswerAndNothingIsCopied) {
  // This file exists and "none" in the same folder does not. Both must get the same answer, or the
  // reply would tell a caller which files exist in a folder it cannot read.
  const std::string secret = sandbox.path("root-only/secret");
  QDir().mkpath(QString::fromStdString(sandbox.path("root-only")));
  writeFile(secret, "xar!not for the caller");
  ::chmod(secret.c_str(), 0600);
  const std::string sparse = package("sparse.pkg", "xar!");
  // Extending the file allocates no blocks, yet its size is far beyond the package limit; a copy
  // begun before the size check would write out all 4 GiB.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{4} << 30), 0) << "4 GiB, a few bytes on disk";
  const std::string devZero = sandbox.path("downloads/zero.pkg");
  ::symlink("/dev/zero", devZero.c_str());
  ::symlink("/dev/zero", (devZero + ".sig").c_str());
  const std::string bigSignature = package("big-sig.pkg", "xar!x");
  // The signature is 1 MiB of spaces: the size of the file beside the package has to be limited as
  // well, even when the package is only a few bytes long.
  writeFile(bigSignature + ".sig", std::string(1 << 20, ' '));
  for (const std::string& path : {sandbox.path("root-only/none"), secret, sparse, devZero,
                                  std::string("/dev/zero"), bigSignature}) {
    expectError(install(path), 1, "Unable to open the file at " + path + ".");
    // Checked after each path, so a failure names the path that left a copy behind.
    EXPECT_TRUE(stagingEmpty()) << path;
  }
  EXPECT_TRUE(sandbox.installerLog().empty());
}

// The signature beside a package is judged before a byte of it is copied. With the staging
// folder unusable, a package that would be copied is answered "Unable to open"; every package
// its signature refuses (a large file with a signature of nothing, another key, the
// application's identifier, an older version) gets its own answer, so it was never copied.
TEST_F(UpdateInstallerTest, APackageItsSignatureRefusesIsNeverCopied) {
  const std::string staging = sandbox.config().stagingDirectory;
  QDir(QString::fromStdString(staging)).removeRecursively();
  // A plain file now has the folder's name, so no copy can be created under it.
  writeFile(staging, "not a folder");
  const std::string otherKey = sandbox.path("other.pem");
  ASSERT_TRUE(platform::codesign::generateKeyPair(otherKey, sandbox.path("other.pub"), nullptr));
  const std::string large = package("large.pkg", "xar!", false);
  // 1 << 20 is 1048576 bytes, exactly the limit and not above it, so the size check lets the file
  // through and the signature decides.
  ASSERT_EQ(::truncate(large.c_str(), off_t{1} << 20), 0) << "as large as the cap, sparse";
  writeFile(large + ".sig", "{}");
  const std::string foreign = package("foreign.pkg", "xar!b", false);
  ASSERT_TRUE(platform::codesign::signFile(otherKey, foreign, "com.plenvik424.mac.package",
                                           sandbox.config().team, nullptr, "1.0.1"));
  const std::string application = package("application.pkg", "xar!c", true, "com.plenvik424.mac");
  const std::string old = package("old.pkg", "xar!d", true, "com.plenvik424.mac.package", "0.9");
  for (const std::string& path : {large, foreign, application})
    expectError(install(path), UpdateInstaller::kSignatureRefused,
                "Installer package signature is not valid.");
  expectError(install(old), UpdateInstaller::kOlderThanInstalled,
              "Installer package is older than the installed version.");
  const std::string good = package("good.pkg", "xar!e");
  // The counterpart that gives the refusals above their meaning: this package passes each check,
  // reaches the copy and fails there with code 1. Had the others been copied first, they would
  // have got this answer too.
  expectError(install(good), 1, "Unable to open the file at " + good + ".");
  EXPECT_TRUE(sandbox.installerLog().empty());
}

TEST_F(UpdateInstallerTest, APackageOlderThanTheInstalledVersionIsRefused) {
  // A signature with an empty version is treated as older, so leaving the version out is no way
  // around the check.
  for (const char* version : {"0.9.9", ""}) {
    expectError(install(package("old.pkg", "xar!old", true, "com.plenvik424.mac.package", version)),
                UpdateInstaller::kOlderThanInstalled,
                "Installer package is older than the installed version.");
  }
  EXPECT_TRUE(sandbox.installerLog().empty());
  // The version already installed is accepted again: only a lower one is refused.
  EXPECT_FALSE(install(package("same.pkg", "xar!same", true, "com.plenvik424.mac.package", "1.0.0"))
                   .has_value());
  EXPECT_FALSE(install(package("new.pkg", "xar!new", true, "com.plenvik424.mac.package", "1.2.10"))
                   .has_value());
  // The installed version is now the one from the last package, not the one from the
  // configuration. That is why 1.2.9 is refused next, although it is newer than the configured
  // version.
  EXPECT_EQ(installer.installedVersion(), "1.2.10");
  // A package that was newer than the build but older than what was installed since.
  expectError(install(package("between.pkg", "xar!b", true, "com.plenvik424.mac.package", "1.2.9")),
              UpdateInstaller::kOlderThanInstalled,
              "Installer package is older than the installed version.");
  // Parts are compared as numbers: 10 is greater than 9, where a comparison as text would put
  // "1.10" before "1.9".
  EXPECT_EQ(helper::compareVersions("1.10", "1.9"), 1);
  // A missing part counts as 0, so "1" equals "1.0".
  EXPECT_EQ(helper::compareVersions("1.0", "1"), 0);
}

// A helper that ended during an install leaves the copy to its installer; the next start
// removes what no running installer holds.
TEST_F(UpdateInstallerTest, CopiesLeftByAnEarlierHelperGoOnceTheirInstallerHasEnded) {
  // Three leftovers: one whose installer has ended, one whose installer runs, and one with no
  // record of an installer. Only the running one may keep its files.
  const std::string staging = sandbox.config().stagingDirectory;
  QDir().mkpath(QString::fromStdString(staging));
  for (const char* name : {"update-dead.pkg", "update-dead.pkg.sig", "update-live.pkg",
                           "update-live.pkg.sig", "update-orphan.pkg"})
    writeFile(staging + "/" + name, "x");
  // The record holds a process id and that process's start time in ticks. Linux process ids do not
  // go beyond 4194304, so 999999999 cannot belong to a running process.
  writeFile(staging + "/update-dead.pkg.installer", "999999999 1\n");
  // This test process plays the running installer. The start time has to be its real one, since an
  // id alone could have passed to another process.
  writeFile(staging + "/update-live.pkg.installer",
            std::to_string(::getpid()) + " " +
                std::to_string(platform::codesign::processStartTicks(::getpid())) + "\n");
  installer.removeLeftovers();
  QStringList left = QDir(QString::fromStdString(staging)).entryList(QDir::Files);
  // Sorted here so that the comparison does not depend on the order in which the folder is listed.
  left.sort();
  EXPECT_EQ(left,
            (QStringList{"update-live.pkg", "update-live.pkg.installer", "update-live.pkg.sig"}));
}

TEST_F(UpdateInstallerTest, InstallsTheCheckedCopyAndReportsTheInstallersStatus) {
  const std::string path = package("good.pkg", "xar!the package");
  EXPECT_FALSE(install(path).has_value());
  const auto log = sandbox.installerLog();
  ASSERT_EQ(log.size(), 2u);
  const std::string staged = log[0][1].get<std::string>();
  EXPECT_EQ(log[0], Json::array({"-pkg", staged, "-target", "/"}));
  // rfind with position 0 can match only at the start, so this tests for a prefix: the tool gets a
  // path in the staging folder and not the one the caller named.
  EXPECT_EQ(staged.rfind(sandbox.config().stagingDirectory + "/", 0), 0u)
      << "the copy in the staging folder";
  // The tool keeps what it was given, which shows that the copy had the package's full content
  // when the installer read it.
  EXPECT_EQ(readFile(sandbox.config().installerTool + ".installed"), "xar!the package");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.config().stagingDirectory.c_str(), &st), 0);
  // Only the owner can enter the folder, so no other user can swap the copy between the check and
  // the install.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stagingEmpty());

  // Makes the tool end with status 1. The same package can be used again because an equal version
  // is not older.
  sandbox.setInstallerState(Json{{"status", 1}});
  expectError(install(path), 3, "Installer process failed with status 1.");
}

TEST_F(UpdateInstallerTest, AMissingInstallerIsReportedWithTheLaunchError) {
  auto config = configFor(sandbox);
  config.installerTool = sandbox.path("tools/none");
  UpdateInstaller broken(config);
  const auto e = broken.install(package("good.pkg", "xar!x"), 0, nullptr);
  ASSERT_TRUE(e.has_value());
  // The tool could not be started at all, so the error carries the system's domain and errno, not
  // the helper's domain and code 3. This is why expectError is not used here.
  EXPECT_EQ(e->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(e->code, ENOENT);
}

TEST_F(UpdateInstallerTest, EndsOnlyTheValidatedCallerThroughItsPidfd) {
  const std::string path = package("good.pkg", "xar!x");
  // Starts a sleeping process that plays the calling application and describes it as a peer. The
  // descriptor is duplicated because child and peer each close their own.
  auto caller = [](platform::process::Child& child) {
    EXPECT_EQ(platform::process::spawnDetached("/bin/sleep", {"30"}, child), 0);
    platform::codesign::PeerProcess peer;
    peer.pid = child.pid();
    peer.pidfd = std::make_shared<platform::UniqueFd>(::dup(child.pidfd()));
    return peer;
  };
  platform::process::Child app;
  const auto peer = caller(app);
  // None of these is the caller's id, so the install succeeds and the caller lives on. To kill(),
  // 0 means the own process group and -1 every process it may signal, so passing the number on
  // unchecked would hit far more than one application.
  for (int other : {0, 1, -1, app.pid() + 100000}) {
    EXPECT_FALSE(install(path, other, &peer).has_value());
    EXPECT_TRUE(peer.alive()) << "process id " << other << " is not the caller's";
  }
  // Now the id matches the peer, so the application is ended as part of a successful install.
  EXPECT_FALSE(install(path, app.pid(), &peer).has_value());
  // Once this returns the process is over, while peer still holds its descriptor; the last install
  // below relies on that.
  EXPECT_EQ(app.wait(), -1) << "ended by a signal";
  // The caller already gone: the installation goes on and nothing is reported.
  EXPECT_FALSE(install(path, peer.pid, &peer).has_value());
}

}  // namespace
