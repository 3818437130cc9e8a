// Every connection is validated: signed, unsigned, wrongly signed, wrong-identifier and
// tampered clients, each with its log line; and the end of a validated application.

#include "helper_fixture.h"
#include "helper_log.h"
#include "test_env.h"

#include "platform/codesign/signature.h"
#include "platform/dispatch/dispatch.h"
#include "shared/helper_protocol.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace helpertest;
using helper::ZELTHelper;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the helper's service object inside the test process against a sandbox and drives it with
// copies of a real client program, judging each refusal by what the client prints together with
// what the helper logs. SetUp() installs the log sink and then starts the service; client() makes
// a program with or without a signature, run() executes it and returns its output, and logged()
// hands back the lines collected so far. Those lines are shared between threads under a mutex, so
// they are reached through the accessors. A test that changes the sandbox's configuration calls
// stopHelper() first and startHelper() afterwards.
class CallerValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the helper starts, so that its first lines are caught too. It captures the
    // fixture, which is why TearDown() has to take it out again.
    helper::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
    startHelper();
  }
  // Starts the service object, on a socket that is already listening when `adopted` is given.
  void startHelper(int adopted = -1) {
    // A new watcher for each start, because stopHelper() has stopped the previous one and joined
    // its thread.
    watcher = std::make_shared<helper::TerminationWatcher>();
    // The service object lives on after the test (its observer holds it, as in the helper), so
    // its exit may still come later: it counts into a value of its own.
    helper = ZELTHelper::create(sandbox.config(), watcher, [exits = exits] { ++*exits; });
    // Must come before resume(): the listener then carries on with a socket that may already have
    // a client waiting in its queue. With -1 nothing is adopted.
    if (adopted >= 0) helper->listener().adoptListeningSocket(adopted);
    std::string error;
    ASSERT_TRUE(helper->listener().resume(&error)) << error;
    loop = std::thread([this] { watcher->run(); });
  }
  void stopHelper() {
    // A test may have stopped the helper itself, and TearDown() calls this again; the empty
    // pointer makes the second call do nothing.
    if (!helper) return;
    // The order matters: stop() lets run() return, join() waits for that, and only then is the
    // listener closed and this reference dropped. Joining first would wait for a loop that nobody
    // has told to end.
    watcher->stop();
    loop.join();
    helper->listener().invalidate();
    helper.reset();
  }
  void TearDown() override {
    // The helper goes before the sink, so that lines logged while it stops are still collected.
    stopHelper();
    helper::setLogSink(nullptr);
  }

  // A copy of the test client, signed as given (or not at all).
  std::string client(const std::string& name, const std::string& identifier,
                     const std::string& key = buildPrivateKey()) {
    // Each name has a directory of its own, since all the copies share one file name. A second
    // call with the same name keeps the program already there, because QFile::copy does not
    // overwrite, and only signs it again.
    const std::string dir = sandbox.path("clients/" + name);
    QDir().mkpath(QString::fromStdString(dir));
    const std::string path = dir + "/helper-test-client";
    QFile::copy(QString::fromStdString(testClientPath()), QString::fromStdString(path));
    // Others need read and execute permission for the tests that run the copy as another user;
    // write permission stays with the owner.
    QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ReadGroup |
                                                            QFile::ExeGroup | QFile::ReadOther |
                                                            QFile::ExeOther);
    // Only the program was copied, not the signature beside the original, so an empty identifier
    // leaves a program with no signature file at all.
    if (!identifier.empty()) {
      std::string error;
      EXPECT_TRUE(
          platform::codesign::signFile(key, path, identifier, sandbox.config().team, &error))
          << error;
    }
    return path;
  }
  // Runs the program with the socket directory as its first argument and the commands after it,
  // and returns its trimmed standard output, one line for each command. An `asUser` of 0 means no
  // change of user, not a switch to root.
  QString run(const std::string& program, const QStringList& commands,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
              uid_t asUser = 0) {
    QProcess p;
    p.setProcessEnvironment(environment);
    if (asUser != 0)
      p.setChildProcessModifier([asUser] {
        // The group is changed first, because after setuid() the process would no longer have the
        // right to do it. If either call fails the child exits, so the program never runs as the
        // wrong user.
        if (::setgid(asUser) != 0 || ::setuid(asUser) != 0) ::_exit(9);
      });
    p.start(QString::fromStdString(program),
            QStringList{QString::fromStdString(sandbox.config().xpc.socketDirectory)} + commands);
    // An expectation rather than an assertion, since a function that returns a value cannot use
    // the latter. After a timeout the caller still compares whatever was printed.
    EXPECT_TRUE(p.waitForFinished(20000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  // The real application keeps being served.
  void expectServed() {
    EXPECT_EQ(run(client("signed", "com.plenvik424.mac"), {"version"}), "version 1.0.11 12");
  }
  // No DNS server was set by anyone (the start-up's look at the services is no change).
  bool dnsUntouched() const {
    // Looks through all the calls since the sandbox was made; clearLog() does not empty this log.
    // One check at the end of a test therefore covers its earlier rounds as well.
    for (const Json& call : sandbox.networkToolLog())
      if (call.dump().find("-setdnsservers") != std::string::npos) return false;
    return true;
  }
  bool loggedLine(const std::string& part) {
    // Matches a part of a line, for messages that contain a process number. The Contains() checks
    // on logged() compare whole lines instead.
    for (const auto& l : logged())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> logged() {
    // A copy, so that a matcher can go through it without the lock while the helper goes on
    // logging.
    std::lock_guard lock(mutex);
    return lines;
  }
  void clearLog() {
    // Called between rounds: several cases expect the same line, and one left from an earlier
    // round would satisfy a later one.
    std::lock_guard lock(mutex);
    lines.clear();
  }

  // Declared first and so destroyed last: the sandbox's files outlive the helper and the watcher
  // that use them.
  Sandbox sandbox;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<helper::TerminationWatcher> watcher;
  // Has to be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the whole test program.
  std::thread loop;
  // Counts the calls of the exit callback. It is atomic because the callback need not run on the
  // test's thread.
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ZELTHelper> helper;
};

TEST_F(CallerValidationTest, SignedApplicationIsAcceptedOnEveryConnection) {
  const std::string app = client("signed", "com.plenvik424.mac");
  EXPECT_EQ(run(app, {"version", "status"}), "version 1.0.11 12\nstatus false");
  EXPECT_EQ(run(app, {"version"}), "version 1.0.11 12");
  // Counts connections, not calls: the first run sends two commands over one connection and the
  // second run sends one, so the three calls give two lines.
  int received = 0;
  for (const auto& l : logged())
    received += l == "Received connection request from app with bundle ID 'com.plenvik424.mac'";
  EXPECT_EQ(received, 2) << "every connection is checked";
}

// Each case differs from the accepted client in one respect and must leave two lines: what was
// read of the caller, and the reason for the refusal.
TEST_F(CallerValidationTest, RefusedClientsAreLoggedWithTheirReason) {
  // A properly made key pair that the sandbox's configuration does not list, so that the signature
  // itself is well formed and only its key is wrong.
  const std::string otherKey = sandbox.path("other.pem");
  ASSERT_TRUE(platform::codesign::generateKeyPair(otherKey, sandbox.path("other.pub"), nullptr));
  const std::string tampered = client("tampered", "com.plenvik424.mac");
  {
    // One byte is appended after signing. The program still runs, but its content no longer
    // matches the signature beside it.
    QFile f(QString::fromStdString(tampered));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("x");
  }
  const std::string malformed = client("malformed", "");
  writeFile(malformed + ".sig", "{not a signature");
  const std::string unknown = client("unknown", "com.plenvik424.mac");
  {
    // The field is removed after signing, so the signed content has changed too. The helper logs
    // 'Unknown' as the name, and the expected reason is the signature's, not the missing field.
    Json sig = Json::parse(readFile(unknown + ".sig"));
    sig.erase("identifier");
    writeFile(unknown + ".sig", sig.dump());
  }
  // The "percent" case puts %s and %n into the identifier: both must appear literally in the log,
  // which they would not if the text were ever used as a format string.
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

// An identifier is the caller's text: it cannot end the log line or forge another.
TEST_F(CallerValidationTest, IdentifiersAreEscapedInTheLog) {
  const std::string forged = client("forged", "com.plenvik424.mac");
  Json sig = Json::parse(readFile(forged + ".sig"));
  // Everything after the line break is a complete log line of its own, as the helper would write
  // it for a caller named 'y'.
  sig["identifier"] = "com.x\nReceived connection request from app with bundle ID 'y'";
  writeFile(forged + ".sig", sig.dump());
  EXPECT_THAT(run(forged, {"version"}).toStdString(), HasSubstr("error 4099"));
  // The line break comes out as the four characters \x0a, so the whole identifier stays within one
  // line.
  EXPECT_THAT(logged(), Contains("Received connection request from app with bundle ID "
                                 "'com.x\\x0aReceived connection request from app with bundle ID "
                                 "'y''"));
  // The comparison is with whole lines: the forged text may stand inside the line above, but must
  // not be a line by itself.
  EXPECT_THAT(logged(), Not(Contains("Received connection request from app with bundle ID 'y'")));
}

TEST_F(CallerValidationTest, RequirementThatCannotBeBuiltRefusesEveryone) {
  // A second helper with its own sandbox and socket directory, so that it does not compete with
  // the fixture's helper for a socket. Its log lines still arrive in the fixture's sink.
  Sandbox broken;
  broken.config().trustedKeys = {"not-a-key"};
  broken.config().xpc.socketDirectory = broken.path("run");
  auto other = ZELTHelper::create(broken.config(), nullptr, [] {});
  // The unusable key does not keep the service from starting; it shows only when a client
  // connects.
  ASSERT_TRUE(other->listener().resume(nullptr));
  QProcess p;
  // This client is signed with the key that the fixture's helper accepts, so the refusal can come
  // only from the second helper's configuration.
  p.start(QString::fromStdString(client("signed", "com.plenvik424.mac")),
          {QString::fromStdString(broken.config().xpc.socketDirectory), "version"});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_THAT(QString::fromUtf8(p.readAllStandardOutput()).toStdString(), HasSubstr("error 4099"));
  EXPECT_THAT(logged(), Contains("🛑 Unable to create the requirement string. a trusted key is "
                                 "not a base64 Ed25519 public key"));
}

TEST_F(CallerValidationTest, TheApplicationsEndStopsTheCoreAndEndsTheHelper) {
  platform::dispatch::VirtualClock clock;
  // These calls go straight to the service object, not through a connection, so the core is
  // already running before any application is connected.
  helper->tunnelInit(sandbox.corePath(), "", "", "", "", "", [] {});
  clock.advance(std::chrono::seconds(6));
  helper->iosOn(sandbox.corePath(), "31", "1", "", true, [] {});
  QProcess app;
  ASSERT_TRUE(startHoldingClient(app, client("signed", "com.plenvik424.mac"),
                                 sandbox.config().xpc.socketDirectory));
  // The end of its input is what makes the holding client exit, and with it the application the
  // helper is watching.
  app.closeWriteChannel();
  ASSERT_TRUE(app.waitForFinished(20000));
  // The list is checked for being empty first, as back() needs an element. TunnelClose has to be
  // the last call, so the ProxyOff checked below came before it.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return !sandbox.coreCalls().empty() && sandbox.coreCallNames().back() == "TunnelClose";
  }));
  EXPECT_THAT(sandbox.coreCallNames(), Contains("ProxyOff"));
  // The clock has not been moved since the application ended, so the delayed exit cannot be due
  // yet.
  EXPECT_EQ(exits->load(), 0);
  // The exit follows half a second later (timed exactly in the shutdown tests).
  EXPECT_TRUE(testsupport::waitFor([&] {
    // Each round of the wait moves the clock by 100 ms, so the half second is over after about
    // five rounds. Comparing with exactly 1 would also catch a second exit.
    clock.advance(std::chrono::milliseconds(100));
    return exits->load() == 1;
  }));
}

// A signed application whose process runs code of someone else's: a library injected through
// the loader's variables, QML modules of the user's put before Qt's own, or a library of the
// user's beside a signed copy (Plenvik loads <bin>/../lib/libApp.so). Each is refused and logged;
// the real application is still served.
TEST_F(CallerValidationTest, ASignedClientRunningInjectedCodeIsRefused) {
  const std::string library = sandbox.path("libs/libplain.so");
  QDir().mkpath(QString::fromStdString(sandbox.path("libs")));
  ASSERT_TRUE(QFile::copy(PLENVIK_TEST_EXTRA_LIBRARY, QString::fromStdString(library)));
  const std::string app = client("signed", "com.plenvik424.mac");
  const struct {
    const char* variable;
    std::string value;
  } loaders[] = {{"LD_PRELOAD", library},
                 {"LD_LIBRARY_PATH", sandbox.path("libs")},
                 {"LD_AUDIT", library},
                 // A QML module of the user's in place of one of Qt's: no code is mapped.
                 {"QML_IMPORT_PATH", sandbox.path("libs")},
                 {"QML2_IMPORT_PATH", sandbox.path("libs")}};
  for (const auto& l : loaders) {
    SCOPED_TRACE(l.variable);
    clearLog();
    // One variable is added to the normal environment in each round, so the reason in the log can
    // be tied to that variable.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(l.variable, QString::fromStdString(l.value));
    // The call is reset-dns and not version because, if it were served, it would leave a trace in
    // the network tool's log for the check after the loop.
    EXPECT_THAT(run(app, {"reset-dns"}, env).toStdString(), HasSubstr("error 4099"));
    EXPECT_THAT(logged(), Contains(std::string("🛑 NSXPC client does not meet the requirements. "
                                               "the process was started with ") +
                                   l.variable));
    // The same program without the variable is accepted again: the refusal belongs to the process,
    // not to the file.
    expectServed();
  }
  EXPECT_TRUE(dnsUntouched()) << "no DNS was touched";
}

TEST_F(CallerValidationTest, ASignedCopyBesideALibraryOfTheUsersIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a file of another user)";
  constexpr uid_t kUser = 65534;
  // Run as that user, who is allowed to connect: only the code it runs stops it.
  stopHelper();
  // Changed while no helper runs, since the configuration is handed over when the service object
  // is created.
  sandbox.config().xpc.allowedUsers = {kUser};
  startHelper();
  ::chmod(sandbox.path("").c_str(), 0755);
  const std::string copy = sandbox.path("copy/bin/helper-test-client");
  QDir().mkpath(QString::fromStdString(sandbox.path("copy/bin")));
  QDir().mkpath(QString::fromStdString(sandbox.path("copy/lib")));
  // The signature is copied along with the program instead of being made anew. It still holds at
  // the new path because the content is the same, as the last check shows.
  ASSERT_TRUE(QFile::copy(QString::fromStdString(testClientPath()), QString::fromStdString(copy)));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(testClientPath() + ".sig"),
                          QString::fromStdString(copy + ".sig")));
  ::chmod(copy.c_str(), 0755);
  const std::string library = sandbox.path("copy/lib/libhelper-test-extra.so");
  ASSERT_TRUE(QFile::copy(PLENVIK_TEST_EXTRA_LIBRARY, QString::fromStdString(library)));
  // The other user has to be able to pass through these directories, but they stay root's, so the
  // library is the only thing here that this user can change.
  for (const char* dir : {"copy", "copy/bin", "copy/lib"}) ::chmod(sandbox.path(dir).c_str(), 0755);
  ::chmod(library.c_str(), 0644);
  // With mode 0644 only the owner may write, so the change of owner alone makes the library
  // changeable by the user.
  ASSERT_EQ(::chown(library.c_str(), kUser, kUser), 0);
  EXPECT_THAT(
      run(copy, {"reset-dns"}, QProcessEnvironment::systemEnvironment(), kUser).toStdString(),
      HasSubstr("error 4099"));
  EXPECT_THAT(logged(), Contains("🛑 NSXPC client does not meet the requirements. it runs code "
                                 "that may be changed by others: " +
                                 library));
  EXPECT_TRUE(dnsUntouched()) << "no DNS was touched";
  // The same copy without the user's library is the signed application.
  ASSERT_EQ(::chown(library.c_str(), 0, 0), 0);
  // Only the owner differs from the refused run; the bytes, the paths and the calling user are the
  // same.
  EXPECT_EQ(run(copy, {"version"}, QProcessEnvironment::systemEnvironment(), kUser),
            "version 1.0.11 12");
}

TEST_F(CallerValidationTest, AUserThatIsNotAllowedIsRefusedBeforeAnythingIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a client of another user)";
  ::chmod(sandbox.path("").c_str(), 0755);
  const std::string app = client("signed", "com.plenvik424.mac");
  // Every directory on the way to the program needs to be open to the other user, or the program
  // could not even be started.
  for (const char* dir : {"clients", "clients/signed"}) ::chmod(sandbox.path(dir).c_str(), 0755);
  EXPECT_THAT(
      run(app, {"reset-dns"}, QProcessEnvironment::systemEnvironment(), 65534).toStdString(),
      HasSubstr("error 4097"));
  // The line is checked in two parts because the process number between them varies.
  EXPECT_TRUE(loggedLine("a connection of uid 65534 process "));
  EXPECT_TRUE(loggedLine("is refused: the user is not allowed"));
  // Shows the order of the checks: the user is looked at before the signature, which would have
  // logged this line.
  EXPECT_FALSE(loggedLine("Received connection request")) << "nothing of it was examined";
  EXPECT_TRUE(dnsUntouched());
  expectServed();
}

// A client run under a tracer is refused at its first call; one that a tracer attaches to
// later is refused at its next call.
TEST_F(CallerValidationTest, ATracedClientIsRefused) {
  const std::string app = client("signed", "com.plenvik424.mac");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string socketDir = sandbox.config().xpc.socketDirectory;
  // Forked by hand instead of through QProcess, because the child has to ask for tracing itself
  // before it becomes the client; this process is then its tracer.
  const pid_t traced = ::fork();
  if (traced == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::dup2(out[1], 1);
    ::execl(app.c_str(), app.c_str(), socketDir.c_str(), "reset-dns", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // A traced process stops at every signal and waits for its tracer, so it is set going again
  // until it has exited or been killed.
  for (;;) {
    int status = 0;
    if (::waitpid(traced, &status, 0) != traced || WIFEXITED(status) || WIFSIGNALED(status)) break;
    // The SIGTRAP that a traced exec raises is swallowed, as delivering it would kill the client.
    // Other signals are passed on, so the client behaves as it would untraced.
    const int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    ::ptrace(PTRACE_CONT, traced, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  char buffer[256] = {};
  // The child has ended and this process has closed its own writing end, so the read returns the
  // short answer from the pipe's buffer, or 0 if there is none, and does not block.
  const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  EXPECT_THAT(std::string(buffer, n > 0 ? n : 0), HasSubstr("error 4099"));
  EXPECT_THAT(logged(), Contains("🛑 NSXPC client does not meet the requirements. the process is "
                                 "traced"));

  QProcess holding;
  ASSERT_TRUE(startHoldingClient(holding, app, socketDir));
  // Removes the same message left by the first half of the test, so the one expected below must
  // come from the attached tracer.
  clearLog();
  // PTRACE_SEIZE attaches without stopping the client, so it can go on to send its next call
  // without a loop like the one above.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, holding.processId(), nullptr, nullptr), 0);
  holding.write("reset-dns\n");
  QByteArray answer;
  ASSERT_TRUE(testsupport::waitFor([&] {
    // No event loop runs here, so the output has to be fetched by waiting for it; pieces are
    // gathered until a whole line is there.
    holding.waitForReadyRead(50);
    answer += holding.readAllStandardOutput();
    return answer.contains('\n');
  }));
  EXPECT_THAT(answer.toStdString(), HasSubstr("error"));
  EXPECT_THAT(logged(), Contains("🛑 NSXPC client does not meet the requirements. the process is "
                                 "traced"));
  ::ptrace(PTRACE_DETACH, holding.processId(), nullptr, nullptr);
  holding.closeWriteChannel();
  ASSERT_TRUE(holding.waitForFinished(20000));
  EXPECT_TRUE(dnsUntouched());
  expectServed();
}

// The signature file is read as root for whoever connects: never a link, a device, a pipe, a
// large file or one another user can change. Each is refused at once and logged.
TEST_F(CallerValidationTest, SignatureFilesThatAreNotSmallRegularProtectedFilesAreRefused) {
  // A valid signature to link to and to pad, so that the kind or size of the file is the only
  // thing wrong with it.
  const std::string good = client("good", "com.plenvik424.mac");
  struct Case {
    const char* name;
    std::function<void(const std::string& sig)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const std::string& sig) { ::symlink("/dev/zero", sig.c_str()); },
       "the signature file is a link"},
      {"a pipe", [](const std::string& sig) { ::mkfifo(sig.c_str(), 0644); },
       "the signature is not a regular file"},
      {"a link to a good signature",
       [&](const std::string& sig) { ::symlink((good + ".sig").c_str(), sig.c_str()); },
       "the signature file is a link"},
      {"a 1 MiB file",
       [&](const std::string& sig) {
         // Trailing spaces leave the JSON readable: a reader without a size limit would accept
         // this file.
         writeFile(sig, readFile(good + ".sig") + std::string(1 << 20, ' '));
       },
       "the signature file is larger than 4096 bytes"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    // A new name each round gives a new directory, and the empty identifier leaves the signature's
    // path free, as symlink() and mkfifo() fail on an existing name.
    const std::string app = client("sig" + std::to_string(round++), "");
    c.make(app + ".sig");
    EXPECT_THAT(run(app, {"reset-dns"}).toStdString(), HasSubstr("error 4099"));
    EXPECT_THAT(logged(),
                Contains(std::string("⚠️ Unable to get info about connection. ") + c.reason));
    EXPECT_THAT(
        logged(),
        Contains(std::string("🛑 NSXPC client does not meet the requirements. ") + c.reason));
  }
  if (geteuid() == 0) {
    clearLog();
    // Signed correctly and then given to another user, who could rewrite it: the content is valid
    // and only the owner is wrong.
    const std::string app = client("foreign-owner", "com.plenvik424.mac");
    ASSERT_EQ(::chown((app + ".sig").c_str(), 65534, 65534), 0);
    EXPECT_THAT(run(app, {"reset-dns"}).toStdString(), HasSubstr("error 4099"));
    EXPECT_THAT(logged(),
                Contains("🛑 NSXPC client does not meet the requirements. the signature "
                         "file may be changed by others"));
  }
  EXPECT_TRUE(dnsUntouched());
  expectServed();
}

// An unsigned program connects and then becomes the signed client by exec, while its
// connection is used another way. The helper accepts only after the exec (as when it starts on
// demand), so the process it examines is the signed one; what counts is who sends.
class BorrowedIdentityTest : public CallerValidationTest {
 protected:
  // Does not start the helper, unlike the base class: the test does so later in each round, once
  // the other program holds its connection.
  void SetUp() override {
    helper::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
    // Keeps the round in which nobody answers the challenge short. It has to be set before
    // startHelper(), which passes the configuration on.
    sandbox.config().xpc.handshakeTimeout = std::chrono::milliseconds(500);
  }
  // A listening socket at the helper's path that nobody accepts on yet.
  int listenWithoutAccepting() {
    const std::string path =
        platform::xpc::socketPathFor(sandbox.config().xpc, shared::kHelperServiceName);
    ::unlink(path.c_str());
    // Close-on-exec keeps the programs started by the test from inheriting the listening socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The mode is set before listen(), so nobody can connect while it is still wrong. After
    // listen() a client's connect() succeeds and waits in the queue, although nothing accepts yet.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(BorrowedIdentityTest, OnlyTheValidatedProcessItselfIsServedAndOnlyAfterTheChallenge) {
  const std::string app = client("signed", "com.plenvik424.mac");
  for (const char* mode : {"fork-child", "pass-descriptor", "write-then-exec"}) {
    SCOPED_TRACE(mode);
    clearLog();
    // A new socket each round, because the helper of the round before closed down with its own.
    const int listening = listenWithoutAccepting();
    ASSERT_GE(listening, 0);
    QProcess hostile;
    hostile.start(PLENVIK_TEST_HOSTILE_PEER,
                  {mode, QString::fromStdString(sandbox.config().xpc.socketDirectory),
                   QString::fromStdString(app)});
    QByteArray out;
    // Adds to `out` across calls, so text that arrives together with an earlier marker is not lost
    // for a later search.
    const auto readUntil = [&](const char* text) {
      return testsupport::waitFor(
          [&] {
            hostile.waitForReadyRead(50);
            out += hostile.readAllStandardOutput();
            return out.contains(text);
          },
          20000);
    };
    // Only now is the helper started, so that the process it finds at the other end is the one
    // after the exec.
    ASSERT_TRUE(readUntil("holding")) << out.toStdString();
    startHelper(listening);
    // In the first two modes another process uses the connection and reports how it fared. In the
    // third nothing is left to answer the challenge, so only the helper's log tells the outcome.
    if (std::string(mode) != "write-then-exec") {
      ASSERT_TRUE(readUntil("other process: ")) << out.toStdString();
      EXPECT_THAT(out.toStdString(), HasSubstr("other process: refused"));
      EXPECT_TRUE(loggedLine("is ended: the challenge was answered by process"))
          << ::testing::PrintToString(logged());
    } else {
      ASSERT_TRUE(
          testsupport::waitFor([&] { return loggedLine("the challenge was not answered"); }, 10000))
          << ::testing::PrintToString(logged());
    }
    EXPECT_TRUE(dnsUntouched()) << "the borrowed connection reset no DNS";
    // The borrowed connection's program is still running here: ending its connection must not
    // affect other clients.
    expectServed();
    hostile.closeWriteChannel();
    ASSERT_TRUE(hostile.waitForFinished(20000));
    // Frees the socket's path for the next round. After the last one, TearDown() finds nothing
    // left to stop.
    stopHelper();
  }
}

}  // namespace
