// The library as its callers see it: exactly the ten functions, strings that stay the core's,
// the guest-proof properties, a close that ends the core's threads, and the settings file.

#include "../proto/log.h"
#include "../proto/process.h"
#include "guest_proof.h"
#include "loops.h"
#include "network_tool.h"
#include "settings.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel keeps one folder per thread here, the calling thread included, so callers compare two
// counts instead of trusting one number.
int threadCount() {
  return int(
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Reads the dynamic symbol table. A line such as "0000000000001139 T TunnelOn" has three fields,
// and "T" marks a global function in the code section. If nm yields nothing the list is empty and
// the comparison fails.
QStringList exportedFunctions(const char* library) {
  QProcess nm;
  nm.start(QStringLiteral("nm"), {"-D", "--defined-only", library});
  nm.waitForFinished(10000);
  QStringList names;
  for (const QString& line :
       QString::fromUtf8(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = line.split(' ', Qt::SkipEmptyParts);
    if (f.size() == 3 && f[1] == "T") names << f[2];
  }
  names.sort();
  return names;
}

}  // namespace

TEST(CoreLibrary, ExportsExactlyTheTenFunctions) {
  // The list must stay in sorted order because exportedFunctions() sorts its result; a new name
  // goes in at its sorted place.
  const QStringList expected = {
      "ProxyOff",     "ProxyOn",      "TunnelAndProxyNewLoopWithoutStatus",
      "TunnelClose",  "TunnelInit",   "TunnelOff",
      "TunnelOn",     "TunnelOption", "TunnelProperty",
      "TunnelVersion"};
  EXPECT_EQ(exportedFunctions(PLENVIK_CORE_LIB), expected);
  EXPECT_EQ(exportedFunctions(PLENVIK_CORE_TEST_LIB), expected);
}

TEST(CoreLibrary, StringsPropertiesAndTheLoopThread) {
  // RTLD_NOW resolves the library's functions at load time, so an unresolved one fails here and
  // not in the middle of the test.
  void* lib = dlopen(PLENVIK_CORE_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  using Init = void (*)(const char*, const char*, const char*, const char*, const char*);
  using Text = const char* (*)();
  using Property = const char* (*)(const char*);
  using Void = void (*)();
  auto init = reinterpret_cast<Init>(dlsym(lib, "TunnelInit"));
  auto version = reinterpret_cast<Text>(dlsym(lib, "TunnelVersion"));
  auto property = reinterpret_cast<Property>(dlsym(lib, "TunnelProperty"));
  auto loop = reinterpret_cast<Void>(dlsym(lib, "TunnelAndProxyNewLoopWithoutStatus"));
  auto close = reinterpret_cast<Void>(dlsym(lib, "TunnelClose"));
  auto off = reinterpret_cast<Void>(dlsym(lib, "TunnelOff"));
  ASSERT_TRUE(init && version && property && loop && close && off);

  // These five facts enter the signature checked below. GuestSignNeedsASecret uses the same ones
  // and expects the same digest.
  init("Plenvik", "Test Mac", "Apple", "MacBookPro18,3", "14.5");
  const char* v = version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1.0.0");
  // This compares the pointers, not the texts.
  EXPECT_EQ(version(), v);  // the same storage every time

  // Unknown keys (and none at all) give the empty text, never null.
  ASSERT_NE(property("no-such-key"), nullptr);
  EXPECT_STREQ(property("no-such-key"), "");
  EXPECT_STREQ(property(nullptr), "");
  EXPECT_STREQ(property("state"), "off");
  // The two guest-proof properties: the security version and its signature.
  EXPECT_STREQ(property("5d1c0e6f2a7b48e39c4f0b21a6d8e7c3"), "1");
  // The pointer is kept across the second init on purpose. That init changes the device, so the
  // property must give a new signature while the old storage still holds the old text, which the
  // copy proves.
  const char* sign = property("a3f9e2d47b1c4e8f9a0b6c5d2e1f7a84");
  EXPECT_STREQ(sign, "15fe660cdeb53bb8f988349f73ccf4db5af1b71e73f5687039b3bdcf5eecb15d");
  const std::string copy = sign;
  init("Plenvik", "Other Mac", "Apple", "MacBookAir10,1", "14.5");
  EXPECT_EQ(std::string(sign), copy) << "a returned string changed under its caller";
  EXPECT_STRNE(property("a3f9e2d47b1c4e8f9a0b6c5d2e1f7a84"), sign);

  // The count is taken after init, so whatever threads exist by then are part of the baseline.
  const int before = threadCount();
  loop();
  // One thread per loop: the number of cores, at most 8 (no "core.threads" in the settings).
  EXPECT_EQ(threadCount(), before + int(plenvik::net::defaultLoopCount()));
  off();  // nothing runs: nothing happens
  close();
  // The count is read as soon as close returns, so close has to wait for its threads to end, not
  // just ask them to.
  EXPECT_EQ(threadCount(), before);
  // The loop can be started again after a close (the helper loads the library once per run).
  loop();
  close();
  EXPECT_EQ(threadCount(), before);
  // Unloading comes after the last close, since a thread still running the library's code would
  // crash once that code is unmapped.
  dlclose(lib);
}

TEST(CoreLibrary, GuestSignNeedsASecret) {
  const plenvik::core::DeviceFacts device{"Plenvik", "Test Mac", "Apple", "MacBookPro18,3", "14.5"};
  EXPECT_EQ(plenvik::core::guestSign("", "1", device), "");
  // The same digest comes out of the library's property in the test above, which ties the exported
  // function to this one.
  EXPECT_EQ(plenvik::core::guestSign("test-guest-proof-secret", "1", device),
            "15fe660cdeb53bb8f988349f73ccf4db5af1b71e73f5687039b3bdcf5eecb15d");
}

TEST(CoreSettings, FileOverBuiltInValues) {
  QTemporaryDir dir;
  const QString path = dir.filePath("core.json");
  // The file does not exist yet at this point, so the load falls back to the built-in port and
  // does not fail.
  EXPECT_EQ(plenvik::core::CoreSettings::load(path.toStdString()).httpPort, 9876);  // no file
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"proxy.httpPort": 18080, "network.tool": "/opt/tool", "proxy.socksPort": "wrong type",
             "guest.proofSecret": "s"})");
  f.close();
  const auto s = plenvik::core::CoreSettings::load(path.toStdString());
  EXPECT_EQ(s.httpPort, 18080);
  // A member of the wrong type is skipped by itself: the SOCKS port keeps its built-in 1234 while
  // its neighbours in the file are taken.
  EXPECT_EQ(s.socksPort, 1234);
  EXPECT_EQ(s.networkTool, "/opt/tool");
  EXPECT_EQ(s.guestProofSecret, "s");
  // Neither this member nor the CA file is named in the JSON, so both show the built-in values.
  EXPECT_EQ(s.resolver, "100.64.164.3");
  EXPECT_EQ(s.trustedCaFile, PLENVIK_NODE_CA_FILE) << "never the system's roots";
}

// The settings decide what the core trusts and runs: a file someone else could have written
// is not read at all.
TEST(CoreSettings, AFileOthersCouldChangeIsNotRead) {
  QTemporaryDir dir;
  const std::string open = dir.filePath("open").toStdString();
  // The folder gets its mode in a separate step because the umask would take write bits away at
  // creation.
  QDir().mkpath(QString::fromStdString(open));
  ::chmod(open.c_str(), 0777);
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    uid_t owner;  // 0: leave it
  };
  // The third file has a harmless mode itself, so its folder is the sole reason to refuse it:
  // whoever may write there can replace the file.
  std::vector<Case> cases = {
      {"writable by others", dir.filePath("a.json").toStdString(), 0666, 0},
      {"writable by the group", dir.filePath("b.json").toStdString(), 0664, 0},
      {"in a folder others may write", open + "/c.json", 0644, 0},
  };
  // Giving a file to another user takes root, so without it this case is left out.
  if (geteuid() == 0)
    cases.push_back({"another user's", dir.filePath("d.json").toStdString(), 0644, 65534});
  for (const Case& c : cases) {
    testsupport::writeFile(c.path, R"({"proxy.httpPort": 18080, "systemProxy.command": "/tmp/x"})");
    ::chmod(c.path.c_str(), c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    }
    const auto s = plenvik::core::CoreSettings::load(c.path);
    // Both members of the file are checked against their built-in values, which shows that the
    // file was dropped as a whole.
    EXPECT_EQ(s.httpPort, 9876) << c.name;
    EXPECT_EQ(s.systemProxyCommand, "") << c.name;
  }
}

// A program the core runs gets a clean environment (no variable of ours unless it is passed
// on purpose) and no descriptor of ours.
TEST(CorePrograms, GetACleanEnvironmentAndNoDescriptorOfOurs) {
  // Two variables are set but one is named as passed on, so the child's output shows both sides of
  // the rule.
  qputenv("PLENVIK_SECRET_OF_THE_CORE", "leaked");
  qputenv("PLENVIK_PASSED_ON", "passed");
  plenvik::net::setPassedEnvironment({"PLENVIK_PASSED_ON"});
  // Without the close-on-exec flag a plain fork and exec would hand this descriptor to the child.
  // Being 3 or higher, it cannot be mistaken for a standard stream.
  const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(inherited, 3);
  // "$$" is the shell's process id, so ls lists the shell's descriptors and not its own, which
  // would include the folder it is reading.
  const auto r = plenvik::net::runProgram("/bin/sh", {"-c", "ls /proc/$$/fd; env"});
  ::close(inherited);
  // The list and the variables belong to the whole process. They are reset before the first
  // assertion that could leave the test early, so later tests do not inherit them.
  plenvik::net::setPassedEnvironment({});
  qunsetenv("PLENVIK_SECRET_OF_THE_CORE");
  qunsetenv("PLENVIK_PASSED_ON");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const QStringList lines = QString::fromStdString(r.output).split('\n', Qt::SkipEmptyParts);
  QStringList descriptors;
  // Lines of env contain "=", the descriptor numbers from ls do not, which separates the two
  // outputs.
  for (const QString& l : lines)
    if (!l.contains('=')) descriptors << l;
  EXPECT_EQ(descriptors, (QStringList{"0", "1", "2"}));
  EXPECT_FALSE(lines.contains("PLENVIK_SECRET_OF_THE_CORE=leaked"));
  EXPECT_TRUE(lines.contains("PLENVIK_PASSED_ON=passed"));
  // A fixed search path is expected here, not the one of the test's own environment.
  EXPECT_TRUE(lines.contains("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
}

// Host names, option names and paths in the core's lines come from outside: none of them can
// end its line or forge another.
TEST(CoreLog, OutsideTextCanNeitherEndALineNorForgeAnother) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("core.log").toStdString();
  plenvik::net::setLogFile(path);
  // The middle text holds a newline, a carriage return and a backslash. The backslash is escaped
  // as well, as \x5c, so a literal "\x0a" from outside cannot pass for an escaped newline.
  plenvik::net::log("unknown option ", "x\n2026-01-01 00:00:00.000 core: forged\r\\", " ignored");
  plenvik::net::setLogFile("");
  const QStringList lines =
      QString::fromStdString(testsupport::readFile(path)).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
  // The start of the line is left unchecked; the match covers the message up to its very end.
  EXPECT_TRUE(lines[0].endsWith(
      "unknown option x\\x0a2026-01-01 00:00:00.000 core: forged\\x0d\\x5c ignored"))
      << lines[0].toStdString();
}

TEST(CoreNetworkTool, ReadsTheToolsOutputAsTheHelperDoes) {
  // The explanatory first line, the service marked with an asterisk and the blank line all drop
  // out, and the order of the rest is kept.
  EXPECT_EQ(plenvik::core::parseServiceList(
                "An asterisk (*) denotes that a network service is disabled.\n"
                "Wi-Fi\n*Thunderbolt Bridge\n\nUSB 10/100 LAN\n"),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100 LAN"}));
  EXPECT_EQ(
      plenvik::core::parseDnsServers(
          " 192.168.1.1\t\nfe80::1\nabc\nThere aren't any DNS Servers set on Wi-Fi.\n10.0.0.1x\n"),
      (std::vector<std::string>{"192.168.1.1", "fe80::1"}));

  // The real command lines, against the fake tool.
  QTemporaryDir state;
  qputenv("PLENVIK_FAKE_NETTOOL_STATE", state.path().toUtf8());
  // Programs get a clean environment, so the fake tool finds its state folder only if the variable
  // is passed on by name.
  plenvik::net::setPassedEnvironment({"PLENVIK_FAKE_NETTOOL_STATE"});
  QFile services(state.filePath("services"));
  services.open(QIODevice::WriteOnly);
  services.write("Wired Ethernet\n");
  services.close();
  const plenvik::core::NetworkTool tool(PLENVIK_FAKES_DIR "/fake-networksetup");
  EXPECT_EQ(tool.services(), (std::vector<std::string>{"Wired Ethernet"}));
  EXPECT_TRUE(tool.dnsServers("Wired Ethernet").empty());
  tool.setDnsServers("Wired Ethernet", {"100.64.164.3", "192.0.2.53"});
  EXPECT_EQ(tool.dnsServers("Wired Ethernet"),
            (std::vector<std::string>{"100.64.164.3", "192.0.2.53"}));
  // An empty list goes to the tool as the word "Empty", as the recorded calls below show, and
  // reads back as no servers.
  tool.setDnsServers("Wired Ethernet", {});
  EXPECT_TRUE(tool.dnsServers("Wired Ethernet").empty());
  // The log has one line per call with the arguments separated by tabs, so an extra, missing or
  // reordered call fails the test.
  EXPECT_EQ(testsupport::readText(state.filePath("calls.log")),
            "-listallnetworkservices\n-getdnsservers\tWired Ethernet\n-setdnsservers\tWired "
            "Ethernet\t100.64.164.3\t"
            "192.0.2.53\n-getdnsservers\tWired Ethernet\n-setdnsservers\tWired Ethernet\tEmpty\n"
            "-getdnsservers\tWired Ethernet\n");
  qunsetenv("PLENVIK_FAKE_NETTOOL_STATE");
  plenvik::net::setPassedEnvironment({});
}
