// The helper installer and version check: the version table, the three installer texts by
// outcome, the install tool (a copy checked and moved into place, with the units, taking nothing
// from its caller) and the version check's single completion.

#include "host_fixture.h"

#include "platform/codesign/signature.h"
#include "platform/config/settings.h"
#include "test_env.h"

#include <QDir>
#include <QFile>

#include <fstream>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace hosttest;
using namespace std::chrono_literals;
using host::VersionOrder;

namespace {

// Ascending means the first argument is the greater, so an expected 13 against a reported 12 is
// Ascending, a helper that is behind. 1.10 against 1.9 is Ascending too: the components 10 and 9
// compare as numbers, although as text "1.10" would sort first.
TEST(VersionTable, BuildsCompareNumericallyWithPaddedComponents) {
  struct Case {
    const char* expected;
    const char* reported;
    VersionOrder order;
  };
  // A missing component counts as zero, so "12" equals "12.0". An empty version ranks below "12"
  // and equals another empty one. A letter suffix is not dropped: "12a" ranks above "12".
  const Case cases[] = {
      {"12", "12", VersionOrder::Same},         {"13", "12", VersionOrder::Ascending},
      {"12", "12.0", VersionOrder::Same},       {"10", "9", VersionOrder::Ascending},
      {"1.10", "1.9", VersionOrder::Ascending}, {"1.2", "1.10", VersionOrder::Descending},
      {"", "12", VersionOrder::Descending},     {"", "", VersionOrder::Same},
      {"12", "12a", VersionOrder::Descending},  {"1.0.11", "1.0.2", VersionOrder::Ascending},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host::compareVersionStrings(c.expected, c.reported), c.order)
        << c.expected << " vs " << c.reported;
}

// The program that gets root's authorisation and the trust in the helper are fixed: a user's
// configuration that names others changes neither.
TEST(HelperEndpoint, TheAuthorisationProgramTheInstallToolAndTheHelpersTrustAreNotTheUsers) {
  // The settings are one object shared by the whole process. They are reset here so that earlier
  // values cannot colour the result, and again at the end so that these hostile paths do not reach
  // a later test.
  platform::Settings::instance().reset();
  platform::Settings::instance().set("helper.installer.pkexec", "/home/user/pkexec");
  platform::Settings::instance().set("helper.installer.tool", "/home/user/tool");
  platform::Settings::instance().set("helper.privileged", false);
  const auto e = host::HelperEndpoint::fromSettings();
  EXPECT_EQ(e.installer.pkexecPath, "/usr/bin/pkexec");
  EXPECT_EQ(e.installer.installToolPath, "/usr/libexec/plenvik/plenvik-install-helper");
  // The setting asked for an unprivileged helper, yet the endpoint stays privileged and expects
  // user 0, root, on the other side.
  EXPECT_TRUE(e.xpc.privileged);
  EXPECT_EQ(e.xpc.trustedUser, 0u);
  platform::Settings::instance().reset();
}

// Runs ZELTXPC::installHelper against a scripted pkexec whose behaviour is held in
// tools/pkexec.state.json. A test calls scriptInstaller first, then configureTool, which adds the
// install tool's configuration to that state.
class InstallerTest : public HostTest {
 protected:
  // A root-owned folder the install tool installs into, and its configuration.
  void configureTool(const std::string& source) {
    // The destinations come from path(), so the tests can read back what was installed under the
    // same names. "activate" is a list of commands, each a program followed by its arguments: here
    // one command, the linked fake installer run with "activate".
    const Json config{
        {"source", source},
        {"destination", path("installed/com.plenvik424.mac.helper")},
        {"unit_dir", path("units")},
        {"helper_config", path("helper.json")},
        {"socket", path("run/com.plenvik424.mac.helper.sock")},
        {"activate", Json::array({Json::array({path("tools/activate"), "activate"})})}};
    ::symlink((testsupport::outputDir().toStdString() + "/bin/fake-installer").c_str(),
              path("tools/activate").c_str());
    writeFile(path("install-tool.json"), config.dump());
    // The state file must already hold valid JSON, because it is parsed, changed and written back.
    // Assigning "env" replaces the whole object, so a test that needs another variable, such as
    // PKEXEC_UID, adds it after this call.
    Json state = Json::parse(readFile(path("tools/pkexec.state.json")));
    state["env"] = {{"PLENVIK_INSTALL_TOOL_CONFIG", path("install-tool.json")}};
    writeFile(path("tools/pkexec.state.json"), state.dump());
  }
  // Copies the built helper and its signature, which sits beside it under the same name plus
  // ".sig". Working on a copy lets a test modify the helper without touching the build output. The
  // returned path is what configureTool takes as its source.
  std::string signedHelperCopy() {
    const std::string copy = path("bundle/com.plenvik424.mac.helper");
    QDir().mkpath(QString::fromStdString(path("bundle")));
    const QString built = testsupport::outputDir() + "/bin/com.plenvik424.mac.helper";
    QFile::copy(built, QString::fromStdString(copy));
    QFile::copy(built + ".sig", QString::fromStdString(copy + ".sig"));
    return copy;
  }
};

TEST_F(InstallerTest, TheThreeInstallerTextsByOutcome) {
  host::ZELTXPC xpc(endpoint());
  // No authorisation agent can be started at all.
  auto missing = xpc.installHelper();
  // installHelper returns an error on failure and nothing on success, so a true value here means
  // the installation failed.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->errorDescription(),
            "Helper installation error. Unable to get a valid empty authorization reference to "
            "load Helper daemon");
  // pkexec uses these two exit codes when authorisation is dismissed or not obtained. Both must
  // lead to the same text, distinct from the one for a pkexec that cannot be started.
  for (int exit : {126, 127}) {
    scriptInstaller(exit);
    auto refused = xpc.installHelper();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorDescription(),
              "Helper installation error. Unable to get a valid loading authorization reference to "
              "load Helper daemon");
  }
  // The tool runs and fails: its last line follows the text.
  scriptInstaller(std::nullopt);
  // Nothing creates bundle/absent, so the tool gets past authorisation and then fails on its
  // source.
  configureTool(path("bundle/absent"));
  auto failed = xpc.installHelper();
  ASSERT_TRUE(failed);
  EXPECT_THAT(
      failed->errorDescription(),
      ::testing::StartsWith("Helper installation error. Error while installing the Helper: "));
  // The exact reason is checked for root alone, since the tool is meant to run as root and may
  // stop earlier for another user. The prefix holds for both.
  if (geteuid() == 0) {
    EXPECT_THAT(failed->errorDescription(), ::testing::HasSubstr("cannot open the helper"));
  }
}

TEST_F(InstallerTest, TheToolInstallsACheckedCopyWithItsUnitsAndStartsTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "the install tool runs as root";
  scriptInstaller(std::nullopt);
  configureTool(signedHelperCopy());
  host::ZELTXPC xpc(endpoint());
  EXPECT_FALSE(xpc.helperFileExists());
  if (const auto failure = xpc.installHelper()) ADD_FAILURE() << failure->errorDescription();
  EXPECT_TRUE(xpc.helperFileExists());
  const std::string installed = path("installed/com.plenvik424.mac.helper");
  EXPECT_EQ(readFile(installed), readFile(path("bundle/com.plenvik424.mac.helper")));
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The mask leaves the nine permission bits: everyone may run the helper, but its owner, checked
  // next to be root, is the one who may write it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // The service must start the installed copy, not the bundle's, with the configured helper file.
  // The socket unit must listen on the configured path, or clients would find nobody there.
  EXPECT_THAT(readFile(path("units/com.plenvik424.mac.helper.service")),
              ::testing::HasSubstr("ExecStart=" + installed + " --config " + path("helper.json")));
  EXPECT_THAT(readFile(path("units/com.plenvik424.mac.helper.socket")),
              ::testing::HasSubstr("ListenStream=" + path("run/com.plenvik424.mac.helper.sock")));
  EXPECT_NE(readFile(path("tools/activate.log")).find(R"(["activate"])"), std::string::npos)
      << "the socket was started";
  // No staged copy is left beside it.
  EXPECT_EQ(QDir(QString::fromStdString(path("installed"))).entryList(QDir::Files).size(), 2)
      << "the helper and its signature";
}

// The installing user (as pkexec names them) may connect to the helper; nobody else is added,
// and what the configuration held is kept.
TEST_F(InstallerTest, TheToolAllowsTheInstallingUserInTheHelpersConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "the install tool runs as root";
  scriptInstaller(std::nullopt);
  configureTool(signedHelperCopy());
  // One user and an unrelated key are there beforehand, to show that the tool merges into the file
  // instead of rewriting it.
  writeFile(path("helper.json"), R"({"helper": {"allowed_users": [4242], "network_tool": "/x"}})");
  Json state = Json::parse(readFile(path("tools/pkexec.state.json")));
  state["env"]["PKEXEC_UID"] = "1234";
  writeFile(path("tools/pkexec.state.json"), state.dump());
  host::ZELTXPC xpc(endpoint());
  // The second round installs over the first and finds 1234 already allowed. The list must still
  // be [4242, 1234], with no duplicate.
  for (int round = 0; round < 2; ++round) ASSERT_FALSE(xpc.installHelper()) << "installed";
  const Json config = Json::parse(readFile(path("helper.json")));
  EXPECT_EQ(config["helper"]["allowed_users"], Json::array({4242, 1234}));
  EXPECT_EQ(config["helper"]["network_tool"], "/x");
  struct stat st {};
  ASSERT_EQ(::stat(path("helper.json").c_str(), &st), 0);
  // Root ownership with mode 0644 lets others read the list of allowed users but not add
  // themselves to it.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InstallerTest, TheToolRefusesALinkedOrModifiedHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "the install tool runs as root";
  scriptInstaller(std::nullopt);
  const std::string copy = signedHelperCopy();
  host::ZELTXPC xpc(endpoint());
  // A link to the helper: opened without following links, refused.
  ::symlink(copy.c_str(), path("bundle/link").c_str());
  ::symlink((copy + ".sig").c_str(), path("bundle/link.sig").c_str());
  // The signature is linked as well, so the refusal comes from the link itself and not from a
  // signature that cannot be found.
  configureTool(path("bundle/link"));
  auto linked = xpc.installHelper();
  ASSERT_TRUE(linked);
  EXPECT_THAT(linked->errorDescription(), ::testing::HasSubstr("cannot open the helper"));
  // A modified helper: its signature does not match.
  { std::ofstream(copy, std::ios::app) << "tampered"; }
  // The inner block above closed the stream, so the extra bytes are in the file before the tool
  // reads it. The signature still belongs to the unmodified bytes.
  configureTool(copy);
  auto modified = xpc.installHelper();
  ASSERT_TRUE(modified);
  EXPECT_THAT(modified->errorDescription(), ::testing::HasSubstr("signature is refused"));
  EXPECT_FALSE(xpc.helperFileExists()) << "nothing was installed";
}

TEST_F(InstallerTest, TheVersionCheckCompletesOnceAndNoneWhenTheHelperIsSilent) {
  makePlugin();
  host::ZELTXPC xpc(endpoint());
  auto connection = xpc.connectHelper({}, {});
  // Completions may arrive on another thread, so the list is guarded by a mutex. The callbacks
  // share ownership of it, which keeps it valid for a completion that comes late. Every completion
  // appends one value, so the size counts them.
  struct Outcome {
    std::mutex mutex;
    std::vector<std::optional<bool>> values;
  };
  auto outcome = std::make_shared<Outcome>();
  auto record = [outcome](std::optional<bool> v) {
    std::lock_guard lock(outcome->mutex);
    outcome->values.push_back(v);
  };
  auto count = [outcome] {
    std::lock_guard lock(outcome->mutex);
    return outcome->values.size();
  };
  helper_->setBuild("11");
  xpc.checkHelperVersion(connection, record);
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  EXPECT_EQ(outcome->values[0], std::optional<bool>(true)) << "11 is older than 12";
  // The padded comparison makes 12.0 equal to the expected 12, so the answer is false: the helper
  // is not outdated.
  helper_->setBuild("12.0");
  xpc.checkHelperVersion(connection, record);
  ASSERT_TRUE(waitFor([&] { return count() == 2; }));
  EXPECT_EQ(outcome->values[1], std::optional<bool>(false));
  helper_->setSilent("getVersion");
  xpc.checkHelperVersion(connection, record);
  // The count includes the two earlier checks. Waiting for the third request before moving time on
  // makes sure that it is this check that runs out of time.
  ASSERT_TRUE(waitCalls("getVersion", 3));
  advance(5s);
  ASSERT_TRUE(waitFor([&] { return count() == 3; }));
  EXPECT_EQ(outcome->values[2], std::nullopt);
  // The withheld reply is let go after the check has already completed with no value. The count
  // must stay at 3, or the caller would be answered twice.
  helper_->release("getVersion");
  advance(1s);
  EXPECT_EQ(count(), 3u) << "a late reply is ignored";
  // Without a connection the check completes before it returns, which is why the count is read
  // here without waiting.
  xpc.checkHelperVersion(nullptr, record);
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(outcome->values[3], std::nullopt);
  connection->invalidate();
}

}  // namespace
