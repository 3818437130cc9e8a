// The helper executable, started on demand by the spawner on first connect: version, exit,
// restart, recovery of tunnel DNS after it was killed, the application's end, and an update
// whose installer outlives the helper.

#include "helper_fixture.h"
#include "raw_peer.h"
#include "test_env.h"

#include "platform/codesign/signature.h"
#include "platform/servicemanagement/spawner.h"
#include "shared/helper_protocol.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

using namespace helpertest;
using platform::servicemanagement::Spawner;

namespace {

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    sandbox.setNetworkState(
        Json{{"services", {{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.53"}}}}}});
    const std::string helperExe =
        testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
    const std::string command =
        "exec " + helperExe + " --config " + sandbox.writeConfigFile() + " 2>>" + logPath();
    spawner = std::make_unique<Spawner>(
        platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName),
        std::vector<std::string>{"/bin/sh", "-c", command});
    std::string error;
    ASSERT_TRUE(spawner->start(&error)) << error;
    connection =
        platform::xpc::Connection::toService(shared::kHelperServiceName, sandbox.config().xpc);
    connection->setInterruptionHandler([this] { ++interruptions; });
    connection->resume();
    remote = shared::remoteHelper(
        platform::xpc::RemoteProxy(connection, [this](const platform::xpc::Error& e) {
          std::lock_guard lock(mutex);
          errors.push_back(e.text());
        }));
  }
  void TearDown() override {
    if (connection) connection->invalidate();
    spawner.reset();
  }
  std::string logPath() const { return sandbox.path("helper.log"); }

  template <class T, class F>
  T sync(F&& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start(promise);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return T{};
    }
    return future.get();
  }
  bool status() {
    return sync<bool>(
        [&](auto p) { remote->getStatusWithCompletion([p](bool on) { p->set_value(on); }); });
  }
  QString runClient(const QStringList& commands) {
    QProcess p;
    p.start(QString::fromStdString(testClientPath()),
            QStringList{QString::fromStdString(sandbox.config().xpc.socketDirectory)} + commands);
    EXPECT_TRUE(p.waitForFinished(20000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  bool helperGone() const { return spawner->helperPid() == -1; }
  // Kills the helper and waits until it is gone and the connection has seen it go: a call sent
  // before the connection noticed would fail as interrupted instead of starting a new helper.
  void killHelper() {
    const int before = interruptions;
    ::kill(spawner->helperPid(), SIGKILL);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return helperGone() && interruptions > before; }, 10000));
  }
  // Loads the core without the start gate (no initialisation) and starts tunnel mode.
  void tunnelOn() {
    sync<bool>([&](auto p) {
      remote->access(sandbox.corePath(), [p](bool ok, auto, auto) { p->set_value(ok); });
    });
    sync<bool>([&](auto p) {
      remote->iosOn(sandbox.corePath(), "31", "1", "", false, [p] { p->set_value(true); });
    });
  }

  Sandbox sandbox;
  std::unique_ptr<Spawner> spawner;
  std::shared_ptr<platform::xpc::Connection> connection;
  std::shared_ptr<shared::ZELTHelperProtocol> remote;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> interruptions{0};
};

TEST_F(HelperProcessTest, StartsOnFirstConnectExitsHalfASecondAfterReplyingAndRestarts) {
  EXPECT_EQ(spawner->launches(), 0);
  EXPECT_EQ(runClient({"version"}), "version 1.0.11 12");
  EXPECT_EQ(spawner->launches(), 1);
  const pid_t pid = spawner->helperPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(runClient({"exit"}), "exit replied");
  EXPECT_EQ(::kill(pid, 0), 0) << "the helper replies before it ends";
  ASSERT_TRUE(testsupport::waitFor([&] { return helperGone(); }, 10000));
  EXPECT_EQ(runClient({"status"}), "status false");
  EXPECT_EQ(spawner->launches(), 2);
}

TEST_F(HelperProcessTest, AfterBeingKilledWithTheTunnelOnTheNextStartRestoresDns) {
  tunnelOn();
  EXPECT_TRUE(status());
  EXPECT_TRUE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)));
  Json state = sandbox.networkState();
  state["services"][0]["servers"] = Json::array({"100.64.164.3"});
  sandbox.setNetworkState(state);

  killHelper();
  ASSERT_EQ(interruptions, 1);
  EXPECT_FALSE(status()) << "a restarted helper runs nothing";
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return sandbox.networkState()["services"][0]["servers"] == Json::array({"192.0.2.53"});
      },
      10000));
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return !QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)); }));
  EXPECT_EQ(spawner->launches(), 2);
}

TEST_F(HelperProcessTest, ResetDnsClearsEveryServiceAndRepliesWhetherItDid) {
  auto reset = [&] {
    return sync<bool>(
        [&](auto p) { remote->resetDNSWithCompletion([p](bool b) { p->set_value(b); }); });
  };
  // A tool that fails resets nothing, and the reply says so.
  Json state = sandbox.networkState();
  const Json before = state["services"][0]["servers"];
  state["fail"] = true;
  sandbox.setNetworkState(state);
  EXPECT_FALSE(reset());
  state["fail"] = false;
  sandbox.setNetworkState(state);
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], before);
  EXPECT_TRUE(reset());
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], Json::array());
}

TEST_F(HelperProcessTest, TheApplicationsEndStopsTheCoreAndEndsTheHelper) {
  QProcess app;
  ASSERT_TRUE(startHoldingClient(app, testClientPath(), sandbox.config().xpc.socketDirectory));
  sync<bool>([&](auto p) {
    remote->access(sandbox.corePath(), [p](bool ok, auto, auto) { p->set_value(ok); });
  });
  app.closeWriteChannel();
  ASSERT_TRUE(app.waitForFinished(20000));
  ASSERT_TRUE(testsupport::waitFor([&] { return helperGone(); }, 10000));
  EXPECT_EQ(sandbox.coreCallNames(), std::vector<std::string>{"TunnelClose"});
}

TEST_F(HelperProcessTest, UpdateEndsTheCallerAndTheInstallerOutlivesTheHelper) {
  const std::string fifo = sandbox.path("installer.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sandbox.setInstallerState(Json{{"waitFifo", fifo}, {"status", 0}});
  QDir().mkpath(QString::fromStdString(sandbox.path("downloads")));
  const std::string pkg = sandbox.path("downloads/plenvik_mac.pkg");
  writeFile(pkg, "xar!new version");
  ASSERT_TRUE(platform::codesign::signFile(buildPrivateKey(), pkg,
                                           sandbox.config().packageIdentifier,
                                           sandbox.config().team, nullptr, "1.1.0"));

  QProcess app;
  app.start(QString::fromStdString(testClientPath()),
            {QString::fromStdString(sandbox.config().xpc.socketDirectory),
             QString::fromStdString("update:" + pkg + ":self")});
  ASSERT_TRUE(app.waitForFinished(20000));
  EXPECT_EQ(app.exitStatus(), QProcess::CrashExit) << "the application was ended";
  // Its end ends the helper while the installer still waits.
  ASSERT_TRUE(testsupport::waitFor([&] { return helperGone(); }, 10000));
  ASSERT_EQ(sandbox.installerLog().size(), 1u);
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go", 2), 2);
  ::close(fd);
  ASSERT_TRUE(testsupport::waitFor([&] { return sandbox.installerLog().size() == 2; }, 10000));
  EXPECT_EQ(sandbox.installerLog()[1], Json::array({"finished"}));
  EXPECT_EQ(readFile(sandbox.config().installerTool + ".installed"), "xar!new version");
  // The helper ended first: its next start removes the copy the installer no longer needs.
  const QDir staging(QString::fromStdString(sandbox.config().stagingDirectory));
  const QStringList notes = staging.entryList({"update-*.installer"}, QDir::Files);
  ASSERT_EQ(notes.size(), 1);
  const pid_t installerPid =
      std::stoi(readFile(staging.filePath(notes[0]).toStdString()));  // "pid start"
  ASSERT_TRUE(testsupport::waitFor([&] { return ::kill(installerPid, 0) != 0; }, 10000));
  EXPECT_EQ(runClient({"version"}), "version 1.0.11 12");
  EXPECT_TRUE(staging.entryList({"update-*"}, QDir::Files).isEmpty());
}

// The tunnel on, then the helper killed while the machine's services change: a saved service
// disabled meanwhile is restored all the same; a renamed one cannot be, so its tunnel DNS is
// cleared and the snapshot kept until the service is back; nothing saved is lost.
TEST_F(HelperProcessTest, AfterAKillSavedServicesAreRestoredEnabledOrNotAndTheSnapshotWaits) {
  const std::string snapshot = sandbox.config().dnsSnapshotPath;
  const auto startTunnel = [&] {
    tunnelOn();
    ASSERT_TRUE(status());
    ASSERT_TRUE(QFile::exists(QString::fromStdString(snapshot)));
  };
  const auto kill = [&](const Json& servicesMeanwhile) {
    killHelper();
    sandbox.setNetworkState(Json{{"services", servicesMeanwhile}});
    EXPECT_FALSE(status()) << "the restarted helper runs nothing";
  };
  const Json tunnelDns = Json::array({"100.64.164.3"});

  startTunnel();
  kill({{{"name", "Wi-Fi"}, {"enabled", false}, {"servers", tunnelDns}}});
  ASSERT_TRUE(testsupport::waitFor([&] { return !QFile::exists(QString::fromStdString(snapshot)); },
                                   10000));
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], Json::array({"192.0.2.53"}))
      << "restored although disabled";

  sandbox.setNetworkState(
      Json{{"services", {{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", {"192.0.2.53"}}}}}});
  startTunnel();
  kill({{{"name", "Wi-Fi 2"}, {"enabled", true}, {"servers", tunnelDns}}});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return sandbox.networkState()["services"][0]["servers"] == Json::array(); }, 10000))
      << "the renamed service does not keep the tunnel's resolver";
  EXPECT_TRUE(QFile::exists(QString::fromStdString(snapshot))) << "Wi-Fi is not restored yet";

  // Named back, it is restored at the next start and the snapshot goes.
  killHelper();
  sandbox.setNetworkState(
      Json{{"services", {{{"name", "Wi-Fi"}, {"enabled", true}, {"servers", Json::array()}}}}});
  EXPECT_FALSE(status());
  ASSERT_TRUE(testsupport::waitFor([&] { return !QFile::exists(QString::fromStdString(snapshot)); },
                                   10000));
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], Json::array({"192.0.2.53"}));
}

// The servers of a service cannot be read while the snapshot is taken: the tunnel does not
// start (a snapshot of "no servers" would lose them at the restore), and nothing changes.
TEST_F(HelperProcessTest, AFailedReadOfTheServersStopsTheTunnelStart) {
  Json state = sandbox.networkState();
  state["failing"] = Json::array({"-getdnsservers"});
  sandbox.setNetworkState(state);
  tunnelOn();
  EXPECT_FALSE(status());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)));
  EXPECT_THAT(sandbox.coreCallNames(), ::testing::Not(::testing::Contains("TunnelOn")));
  EXPECT_EQ(sandbox.networkState()["services"][0]["servers"], Json::array({"192.0.2.53"}));
  EXPECT_THAT(readFile(logPath()),
              ::testing::HasSubstr("tunnel mode is not started: the DNS settings could not be "
                                   "recorded"));
}

// The core's start failed (its state stays "off"): the status reads false and the DNS it
// recorded is put back at once.
TEST_F(HelperProcessTest, ATunnelStartThatFailsInTheCoreReadsAsOff) {
  writeFile(sandbox.corePath() + ".properties.json", R"({"state": "off"})");
  tunnelOn();
  EXPECT_FALSE(status());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)));
  EXPECT_THAT(readFile(logPath()), ::testing::HasSubstr("tunnel mode did not start in the core"));
}

// What the helper process spends: its threads and resident memory (/proc/<pid>/status).
struct Spending {
  long threads = 0;
  long residentKiB = 0;
};

Spending spendingOf(pid_t pid) {
  Spending s;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> s.threads;
    if (key == "VmRSS:") in >> s.residentKiB;
  }
  return s;
}

// Many connections held open at once, and many opened and dropped: the helper's threads and
// memory stay bounded and the real client is answered throughout.
TEST_F(HelperProcessTest, ConnectionFloodsAreBoundedAndTheRealClientIsAnswered) {
  // The real application stays connected throughout (its end would end the helper).
  QProcess app;
  ASSERT_TRUE(startHoldingClient(app, testClientPath(), sandbox.config().xpc.socketDirectory));
  const auto ask = [&] {
    app.write("version\n");
    QByteArray line;
    testsupport::waitFor([&] {
      app.waitForReadyRead(20);
      line += app.readAllStandardOutput();
      return line.contains('\n');
    });
    return line.trimmed().toStdString();
  };
  const pid_t helperPid = spawner->helperPid();
  ASSERT_GT(helperPid, 0);
  const Spending idle = spendingOf(helperPid);
  const std::string socket =
      platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName);
  {
    std::vector<std::unique_ptr<testsupport::RawPeer>> open;
    for (int i = 0; i < 1000; ++i) open.push_back(std::make_unique<testsupport::RawPeer>(socket));
    EXPECT_EQ(ask(), "version 1.0.11 12");
    const Spending busy = spendingOf(helperPid);
    EXPECT_LE(busy.threads, idle.threads + 2 * 4 + 4) << "at most four connections of one process";
    EXPECT_LE(busy.residentKiB, idle.residentKiB + 64 * 1024);
  }
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; i < 10000; ++i) testsupport::RawPeer dropped(socket);
    flooding = false;
  });
  int answered = 0;
  while (flooding) answered += ask() == "version 1.0.11 12";
  flood.join();
  EXPECT_GE(answered, 1);
  EXPECT_EQ(ask(), "version 1.0.11 12");
  EXPECT_EQ(spawner->helperPid(), helperPid) << "the helper never went down";
  ASSERT_TRUE(
      testsupport::waitFor([&] { return spendingOf(helperPid).threads <= idle.threads; }, 10000))
      << spendingOf(helperPid).threads << " threads, " << idle.threads << " before";
  app.closeWriteChannel();
  app.waitForFinished(20000);
}

// Frames that broke the helper before: nested 200,000 deep in 400 KB, NUL bytes, over the
// cap, truncated. Each ends its connection; the helper stays up with the tunnel on, and DNS
// and the running tunnel are as before.
TEST_F(HelperProcessTest, MalformedFramesEndTheirConnectionAndNothingElse) {
  tunnelOn();
  ASSERT_TRUE(status());
  const pid_t helperPid = spawner->helperPid();
  const Json dnsBefore = sandbox.networkState();
  const std::string socket =
      platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nested 200,000 deep",
       testsupport::RawPeer::frame(R"({"c":1,"s":"getStatusWithCompletion:","a":)" + deep + "}")},
      {"a NUL byte", testsupport::RawPeer::frame(
                         R"({"c":1,"s":"setForce:state:completion:","a":["x","o\u0000n"]})")},
      {"over the frame cap", std::string("\x7f\xff\xff\xff", 4)},
      {"truncated", std::string("\x00\x00\x10\x00{\"c\":1,\"s\":", 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawPeer peer(socket);
    ASSERT_TRUE(peer.answerChallenge());
    ASSERT_TRUE(peer.sendBytes(c.bytes));
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(peer.closedByService());
  }
  EXPECT_EQ(spawner->helperPid(), helperPid) << "the helper did not crash";
  EXPECT_TRUE(status()) << "the tunnel still runs";
  EXPECT_EQ(sandbox.networkState(), dnsBefore);
}

}  // namespace
