// The real network tool inside a network namespace made by the test, where
// /etc/netns/NAME/resolv.conf stands in for /etc/resolv.conf; and the helper running there,
// snapshotting and restoring that file around tunnel mode. The machine's own file is never
// touched.

#include "helper_fixture.h"
#include "test_env.h"

#include "platform/servicemanagement/spawner.h"
#include "shared/helper_protocol.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

using namespace helpertest;

namespace {

// Runs the network tool through "ip netns exec" in a namespace that SetUp creates for each test,
// so the resolv.conf it rewrites is the one under /etc/netns/NAME. SetUp seeds that file with this
// text, and both tests compare the file with it, byte for byte, once the DNS change is undone. The
// second test also starts the helper in the namespace, drives it over its socket and plays the
// tunnel's DNS change with a direct run of the tool. TearDown removes namespace and folder and
// compares the machine's own file with the copy read in SetUp.
const char* kOriginal = "nameserver 198.51.100.53\nsearch example.test\n";

class NetworkToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip; made is still false then, so it removes nothing.
    if (geteuid() != 0 || QProcess::execute("ip", {"netns", "list"}) != 0)
      GTEST_SKIP() << "needs root and ip netns";
    name = "plvk-dns-" + std::to_string(::getpid());
    folder = "/etc/netns/" + name;
    hostBefore = readFile("/etc/resolv.conf");
    ASSERT_EQ(QProcess::execute("ip", {"netns", "add", QString::fromStdString(name)}), 0);
    // Set only once the namespace exists: a failed assertion above leaves SetUp early, and
    // TearDown must not delete what this test did not create.
    made = true;
    QDir().mkpath(QString::fromStdString(folder));
    writeFile(folder + "/resolv.conf", kOriginal);
  }
  void TearDown() override {
    if (!made) return;
    QProcess::execute("ip", {"netns", "del", QString::fromStdString(name)});
    QDir(QString::fromStdString(folder)).removeRecursively();
    EXPECT_EQ(readFile("/etc/resolv.conf"), hostBefore) << "the machine's own DNS is untouched";
  }
  std::string tool() const {
    return testsupport::outputDir().toStdString() + "/bin/plenvik-networksetup";
  }
  std::string netnsFile() const { return readFile(folder + "/resolv.conf"); }
  // Returns what the tool wrote to standard output; the exit status is handed out only when code
  // is given.
  QString run(const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.start("ip", QStringList{"netns", "exec", QString::fromStdString(name),
                              QString::fromStdString(tool())} +
                      args);
    EXPECT_TRUE(p.waitForFinished(20000));
    if (code) *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  std::string name, folder, hostBefore;
  bool made = false;
};

TEST_F(NetworkToolTest, SetsAndClearsTheNamespacesResolvConf) {
  EXPECT_EQ(run({"-listallnetworkservices"}),
            "An asterisk (*) denotes that a network service is disabled.\nSystem\n");
  EXPECT_EQ(run({"-getdnsservers", "System"}), "There aren't any DNS Servers set on System.\n")
      << "servers that were there before are not manual ones";
  EXPECT_EQ(run({"-setdnsservers", "System", "100.64.164.3", "2001:db8::53"}), "");
  EXPECT_EQ(run({"-getdnsservers", "System"}), "100.64.164.3\n2001:db8::53\n");
  EXPECT_THAT(netnsFile(),
              ::testing::HasSubstr("nameserver 100.64.164.3\nnameserver 2001:db8::53\n"));
  // A second change on top of the first. The "Empty" below must still bring back kOriginal, not
  // the two servers of the first change.
  EXPECT_EQ(run({"-setdnsservers", "System", "192.0.2.53"}), "");
  EXPECT_EQ(run({"-getdnsservers", "System"}), "192.0.2.53\n");
  run({"-setdnsservers", "System", "Empty"});
  EXPECT_EQ(netnsFile(), kOriginal) << "the file as it was before";
  int code = 0;
  EXPECT_EQ(run({"-getdnsservers", "Wi-Fi"}, &code),
            "Wi-Fi is not a recognized network service.\n");
  EXPECT_EQ(code, 4);
  run({"-setdnsservers", "System", "1.2.3.4;reboot"}, &code);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(netnsFile(), kOriginal);
}

TEST_F(NetworkToolTest, HelperInTheNamespaceRestoresDnsAfterTunnelMode) {
  Sandbox sandbox;
  sandbox.config().networkTool = tool();
  const std::string helperExe =
      testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper";
  // A socket's path belongs to the file system, which a network namespace does not separate, so
  // this process can connect from outside.
  platform::servicemanagement::Spawner spawner(
      platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName),
      {"/usr/sbin/ip", "netns", "exec", name, helperExe, "--config", sandbox.writeConfigFile()});
  ASSERT_TRUE(spawner.start(nullptr));
  auto connection =
      platform::xpc::Connection::toService(shared::kHelperServiceName, sandbox.config().xpc);
  connection->resume();
  auto remote = shared::remoteHelper(platform::xpc::RemoteProxy(
      connection, [](const platform::xpc::Error& e) { ADD_FAILURE() << e.text(); }));
  // Makes one call and waits up to 20 s for its completion. The completion shares ownership of the
  // promise, so a reply after the timeout still finds it alive.
  auto done = [](std::function<void(std::function<void()>)> call) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    call([p] { p->set_value(); });
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  ASSERT_TRUE(
      done([&](auto c) { remote->access(sandbox.corePath(), [c](bool, auto, auto) { c(); }); }));
  ASSERT_TRUE(done([&](auto c) { remote->iosOn(sandbox.corePath(), "31", "1", "", false, c); }));
  // The list is empty although kOriginal names a server: that one does not count as set by hand,
  // as the first test shows.
  EXPECT_EQ(Json::parse(readFile(sandbox.config().dnsSnapshotPath)),
            Json::parse(R"({"services":[{"name":"System","servers":[]}]})"));
  run({"-setdnsservers", "System", "100.64.164.3"});  // what the tunnel does
  // The file is read right after the reply, so the restore has to be finished before iosOff
  // answers.
  ASSERT_TRUE(done([&](auto c) { remote->iosOff(sandbox.corePath(), c); }));
  EXPECT_EQ(netnsFile(), kOriginal);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(sandbox.config().dnsSnapshotPath)));
  ASSERT_TRUE(done([&](auto c) { remote->exitHelperWithCompletion(c); }));
  // The helper must be gone before TearDown deletes the namespace it runs in.
  ASSERT_TRUE(testsupport::waitFor([&] { return spawner.helperPid() == -1; }, 10000));
  connection->invalidate();
}

}  // namespace
