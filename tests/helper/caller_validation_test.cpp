// Every connection is validated: signed, unsigned, wrongly signed, wrong-identifier and
// tampered clients, each with its log line; and the end of a validated application.

#include "helper_fixture.h"
#include "helper_log.h"
#include "test_env.h"

#include "platform/codesign/signature.h"
#include "platform/dispatch/dispatch.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace helpertest;
using helper::ZELTHelper;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

class CallerValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
    watcher = std::make_shared<helper::TerminationWatcher>();
    // The service object lives on after the test (its observer holds it, as in the helper), so
    // its exit may still come later: it counts into a value of its own.
    helper = ZELTHelper::create(sandbox.config(), watcher, [exits = exits] { ++*exits; });
    std::string error;
    ASSERT_TRUE(helper->listener().resume(&error)) << error;
    loop = std::thread([this] { watcher->run(); });
  }
  void TearDown() override {
    watcher->stop();
    loop.join();
    helper->listener().invalidate();
    helper::setLogSink(nullptr);
  }

  // A copy of the test client, signed as given (or not at all).
  std::string client(const std::string& name, const std::string& identifier,
                     const std::string& key = buildPrivateKey()) {
    const std::string dir = sandbox.path("clients/" + name);
    QDir().mkpath(QString::fromStdString(dir));
    const std::string path = dir + "/helper-test-client";
    QFile::copy(QString::fromStdString(testClientPath()), QString::fromStdString(path));
    QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ReadGroup |
                                                            QFile::ExeGroup | QFile::ReadOther |
                                                            QFile::ExeOther);
    if (!identifier.empty()) {
      std::string error;
      EXPECT_TRUE(
          platform::codesign::signFile(key, path, identifier, sandbox.config().team, &error))
          << error;
    }
    return path;
  }
  QString run(const std::string& program, const QStringList& commands) {
    QProcess p;
    p.start(QString::fromStdString(program),
            QStringList{QString::fromStdString(sandbox.config().xpc.socketDirectory)} + commands);
    EXPECT_TRUE(p.waitForFinished(20000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
  void clearLog() {
    std::lock_guard lock(mutex);
    lines.clear();
  }

  Sandbox sandbox;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<helper::TerminationWatcher> watcher;
  std::thread loop;
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ZELTHelper> helper;
};

TEST_F(CallerValidationTest, SignedApplicationIsAcceptedOnEveryConnection) {
  const std::string app = client("signed", "com.plenvik424.mac");
  EXPECT_EQ(run(app, {"version", "status"}), "version 1.0.11 12\nstatus false");
  EXPECT_EQ(run(app, {"version"}), "version 1.0.11 12");
  int received = 0;
  for (const auto& l : logged())
    received += l == "Received connection request from app with bundle ID 'com.plenvik424.mac'";
  EXPECT_EQ(received, 2) << "every connection is checked";
}

TEST_F(CallerValidationTest, RefusedClientsAreLoggedWithTheirReason) {
  const std::string otherKey = sandbox.path("other.pem");
  ASSERT_TRUE(platform::codesign::generateKeyPair(otherKey, sandbox.path("other.pub"), nullptr));
  const std::string tampered = client("tampered", "com.plenvik424.mac");
  {
    QFile f(QString::fromStdString(tampered));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("x");
  }
  const std::string malformed = client("malformed", "");
  writeFile(malformed + ".sig", "{not a signature");
  const std::string unknown = client("unknown", "com.plenvik424.mac");
  {
    Json sig = Json::parse(readFile(unknown + ".sig"));
    sig.erase("identifier");
    writeFile(unknown + ".sig", sig.dump());
  }
  const struct {
    std::string program;
    std::string info;
    std::string reason;
  } cases[] = {
      {client("unsigned", ""), "Unable to copy the signature of the running app",
       "the code is not signed at all"},
      {client("foreign", "com.plenvik424.mac", otherKey),
       "Received connection request from app with bundle ID 'com.plenvik424.mac'",
       "the signature was not made by a trusted key"},
      {client("other", "com.example.other"),
       "Received connection request from app with bundle ID 'com.example.other'",
       "the code does not satisfy the requirement (signed as \"com.example.other\" of team \"" +
           sandbox.config().team + "\")"},
      {client("percent", "com.%s%n.app"),
       "Received connection request from app with bundle ID 'com.%s%n.app'",
       "the code does not satisfy the requirement (signed as \"com.%s%n.app\" of team \"" +
           sandbox.config().team + "\")"},
      {tampered, "Received connection request from app with bundle ID 'com.plenvik424.mac'",
       "the code has been modified since it was signed"},
      {malformed, "⚠️ Unable to get info about connection. the signature is malformed",
       "the signature is malformed"},
      {unknown, "Received connection request from app with bundle ID 'Unknown'",
       "the signature was not made by a trusted key"},
  };
  for (const auto& c : cases) {
    clearLog();
    EXPECT_THAT(run(c.program, {"version"}).toStdString(), HasSubstr("error 4099")) << c.program;
    EXPECT_THAT(logged(), Contains(c.info)) << c.program;
    EXPECT_THAT(logged(), Contains("🛑 NSXPC client does not meet the requirements. " + c.reason))
        << c.program;
  }
  // The helper keeps serving valid clients.
  EXPECT_EQ(run(client("signed", "com.plenvik424.mac"), {"version"}), "version 1.0.11 12");
}

TEST_F(CallerValidationTest, RequirementThatCannotBeBuiltRefusesEveryone) {
  Sandbox broken;
  broken.config().trustedKeys = {"not-a-key"};
  broken.config().xpc.socketDirectory = broken.path("run");
  auto other = ZELTHelper::create(broken.config(), nullptr, [] {});
  ASSERT_TRUE(other->listener().resume(nullptr));
  QProcess p;
  p.start(QString::fromStdString(client("signed", "com.plenvik424.mac")),
          {QString::fromStdString(broken.config().xpc.socketDirectory), "version"});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_THAT(QString::fromUtf8(p.readAllStandardOutput()).toStdString(), HasSubstr("error 4099"));
  EXPECT_THAT(logged(), Contains("🛑 Unable to create the requirement string. a trusted key is "
                                 "not a base64 Ed25519 public key"));
}

TEST_F(CallerValidationTest, TheApplicationsEndStopsTheCoreAndEndsTheHelper) {
  platform::dispatch::VirtualClock clock;
  helper->tunnelInit(sandbox.corePath(), "", "", "", "", "", [] {});
  clock.advance(std::chrono::seconds(6));
  helper->iosOn(sandbox.corePath(), "31", "1", "", true, [] {});
  QProcess app;
  ASSERT_TRUE(startHoldingClient(app, client("signed", "com.plenvik424.mac"),
                                 sandbox.config().xpc.socketDirectory));
  app.closeWriteChannel();
  ASSERT_TRUE(app.waitForFinished(20000));
  ASSERT_TRUE(testsupport::waitFor([&] {
    return !sandbox.coreCalls().empty() && sandbox.coreCallNames().back() == "TunnelClose";
  }));
  EXPECT_THAT(sandbox.coreCallNames(), Contains("ProxyOff"));
  EXPECT_EQ(exits->load(), 0);
  // The exit follows half a second later (timed exactly in the shutdown tests).
  EXPECT_TRUE(testsupport::waitFor([&] {
    clock.advance(std::chrono::milliseconds(100));
    return exits->load() == 1;
  }));
}

}  // namespace
