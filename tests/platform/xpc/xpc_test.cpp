// The XPC layer over Unix-domain sockets: serial delivery, one answer per call, per-call error
// handlers, interruption and invalidation, the message rules, and privileged services.

#include "platform/xpc/xpc.h"

#include "test_env.h"

#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace platform::xpc;

namespace {

// A call's outcome: its reply values or its error, and how many answers came.
struct Outcome {
  std::mutex mutex;
  int answers = 0;
  Json values;
  Error error;
  bool failed = false;
  bool done() {
    std::lock_guard lock(mutex);
    return answers > 0;
  }
};

class XpcTest : public ::testing::Test {
 protected:
  XpcTest() { options.socketDirectory = dir.path().toStdString() + "/run"; }
  ~XpcTest() override {
    std::lock_guard lock(serverMutex);
    serverConnections.clear();
  }

  std::unique_ptr<Listener> listen(Connection::Handler handler, bool accept = true) {
    auto listener = std::make_unique<Listener>("com.example.echo", options);
    listener->setDelegate([this, handler, accept](const std::shared_ptr<Connection>& c) {
      ++delegateCalls;
      {
        std::lock_guard lock(serverMutex);
        serverConnections.push_back(c);
      }
      if (!accept) return false;
      c->setExportedObject(handler);
      c->resume();
      return true;
    });
    std::string error;
    EXPECT_TRUE(listener->resume(&error)) << error;
    return listener;
  }
  std::shared_ptr<Connection> connect() {
    auto c = Connection::toService("com.example.echo", options);
    c->setInterruptionHandler([this] { ++interruptions; });
    c->setInvalidationHandler([this] { ++invalidations; });
    c->resume();
    return c;
  }
  static std::shared_ptr<Outcome> call(const std::shared_ptr<Connection>& c,
                                       const std::string& selector, Json args) {
    auto o = std::make_shared<Outcome>();
    c->call(
        selector, std::move(args),
        [o](Json v) {
          std::lock_guard lock(o->mutex);
          ++o->answers;
          o->values = std::move(v);
        },
        [o](const Error& e) {
          std::lock_guard lock(o->mutex);
          ++o->answers;
          o->failed = true;
          o->error = e;
        });
    return o;
  }
  static void await(const std::shared_ptr<Outcome>& o) {
    ASSERT_TRUE(testsupport::waitFor([&] { return o->done(); }));
  }

  QTemporaryDir dir;
  Options options;
  std::atomic<int> delegateCalls{0}, interruptions{0}, invalidations{0};
  std::mutex serverMutex;
  std::vector<std::shared_ptr<Connection>> serverConnections;
};

Connection::Handler echo() {
  return [](const std::string& selector, Json args, Reply reply) {
    reply(Json::array({selector, args}));
  };
}

TEST_F(XpcTest, CallsOfOneConnectionAreServedOneAfterAnotherAndAnsweredInOrder) {
  std::atomic<int> inside{0}, most{0};
  auto listener = listen([&](const std::string&, Json args, Reply reply) {
    most = std::max(most.load(), ++inside);
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    --inside;
    reply(args);
  });
  auto c = connect();
  std::vector<int> order;
  std::mutex m;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    c->call(
        "m", Json::array({i}),
        [&](Json v) {
          std::lock_guard lock(m);
          order.push_back(v[0].get<int>());
          ++done;
        },
        [&](const Error&) { ++done; });
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return done == 50; }));
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST_F(XpcTest, EveryCallIsAnsweredExactlyOnce) {
  auto listener = listen([](const std::string& selector, Json, Reply reply) {
    if (selector == "twice") {
      reply(Json::array({1}));
      reply(Json::array({2}));
      reply.fail(Error::make(1, "late"));
    } else if (selector == "fail") {
      reply.fail(Error{"com.example", 7, {{"Error", "refused"}}});
    }
    // "drop": the reply handle goes without an answer
  });
  auto c = connect();
  auto twice = call(c, "twice", Json::array());
  auto fail = call(c, "fail", Json::array());
  auto drop = call(c, "drop", Json::array());
  await(twice);
  await(fail);
  await(drop);
  auto probe = call(c, "fail", Json::array());  // later answers would have come before this one
  await(probe);
  EXPECT_EQ(twice->answers, 1);
  EXPECT_EQ(twice->values, Json::array({1}));
  EXPECT_EQ(fail->answers, 1);
  EXPECT_EQ(fail->error.domain, "com.example");
  EXPECT_EQ(fail->error.code, 7);
  EXPECT_EQ(fail->error.text(), "refused");
  EXPECT_EQ(drop->answers, 1);
  EXPECT_EQ(drop->error.code, ReplyInvalid);
}

TEST_F(XpcTest, InterruptionFailsCallsInFlightAndTheNextCallReachesARestartedService) {
  std::shared_ptr<Connection> server;
  std::atomic<bool> hold{true};
  auto first = listen([&](const std::string& selector, Json, Reply reply) {
    if (selector == "crash") {
      std::lock_guard lock(serverMutex);
      serverConnections.back()->invalidate();  // the service goes away without answering
      return;
    }
    reply(Json::array({"first"}));
  });
  auto c = connect();
  auto ok = call(c, "m", Json::array());
  await(ok);
  EXPECT_EQ(ok->values, Json::array({"first"}));
  auto crashed = call(c, "crash", Json::array());
  await(crashed);
  EXPECT_EQ(crashed->error.code, Interrupted);
  ASSERT_TRUE(testsupport::waitFor([&] { return interruptions == 1; }));
  first.reset();
  auto second =
      listen([](const std::string&, Json, Reply reply) { reply(Json::array({"second"})); });
  auto again = call(c, "m", Json::array());
  await(again);
  EXPECT_EQ(again->values, Json::array({"second"}));
  EXPECT_EQ(invalidations.load(), 0);
}

TEST_F(XpcTest, RefusedConnectionIsInvalidatedForGood) {
  auto listener = listen(echo(), false);
  auto c = connect();
  auto refused = call(c, "m", Json::array());
  await(refused);
  EXPECT_EQ(refused->error.code, Invalidated);
  ASSERT_TRUE(testsupport::waitFor([&] { return invalidations == 1; }));
  auto later = call(c, "m", Json::array());
  await(later);
  EXPECT_EQ(later->error.code, Invalidated);
  EXPECT_EQ(delegateCalls.load(), 1) << "an invalidated connection never connects again";
  EXPECT_EQ(invalidations.load(), 1);
  EXPECT_EQ(interruptions.load(), 0);
}

TEST_F(XpcTest, NoServiceFailsTheCallAndLeavesTheConnectionUsable) {
  auto c = connect();
  auto none = call(c, "m", Json::array());
  await(none);
  EXPECT_EQ(none->error.code, ConnectFailed);
  auto listener = listen(echo());
  auto ok = call(c, "m", Json::array());
  await(ok);
  EXPECT_FALSE(ok->failed);
}

TEST_F(XpcTest, MessagesWithNulBytesOrOverLongStringsAreRefusedBeforeSending) {
  options.maxStringBytes = 64;
  options.maxFrameBytes = 512;
  std::atomic<int> served{0};
  auto listener = listen([&](const std::string&, Json, Reply reply) {
    ++served;
    reply(Json::array());
  });
  auto c = connect();
  const struct {
    const char* name;
    Json args;
  } cases[] = {{"NUL in a string", Json::array({std::string("a\0b", 3)})},
               {"NUL in a map key", Json::array({Json{{std::string("k\0", 2), "v"}}})},
               {"over-long string", Json::array({std::string(65, 'x')})},
               {"over-long frame",
                Json::array({std::string(60, 'x'), std::string(60, 'y'), std::string(60, 'z'),
                             std::string(60, 'a'), std::string(60, 'b'), std::string(60, 'c'),
                             std::string(60, 'd'), std::string(60, 'e'), std::string(60, 'f')})}};
  for (const auto& k : cases) {
    auto o = call(c, "m", k.args);
    await(o);
    EXPECT_EQ(o->error.code, MessageRefused) << k.name;
  }
  auto fine = call(c, "m", Json::array({std::string(64, 'x')}));
  await(fine);
  EXPECT_FALSE(fine->failed);
  EXPECT_EQ(served.load(), 1);
}

// Writes raw bytes to the service and tells whether it closed the connection.
bool serviceCloses(const std::string& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char c;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t r = ::read(fd, &c, 1);
  ::close(fd);
  return r == 0;
}

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

TEST_F(XpcTest, ServiceEndsAConnectionThatBreaksTheRules) {
  options.maxFrameBytes = 1024;
  std::atomic<int> served{0};
  auto listener = listen([&](const std::string&, Json, Reply reply) {
    ++served;
    reply(Json::array());
  });
  const std::string path = listener->socketPath();
  EXPECT_TRUE(serviceCloses(path, frame(R"({"c":1,"s":"m","a":["a\u0000b"]})")));
  EXPECT_TRUE(serviceCloses(path, std::string("\x00\x10\x00\x00", 4)));  // announces 1 MiB
  EXPECT_TRUE(serviceCloses(path, frame("not json")));
  EXPECT_EQ(served.load(), 0);
}

// A server run by another user in a child process.
pid_t serveAs(uid_t uid, const std::string& path, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    ::_exit(2);
  [[maybe_unused]] auto n = ::write(ready, "r", 1);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

TEST_F(XpcTest, ClientOfAPrivilegedServiceRefusesAServerThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  options.privileged = true;
  const std::string run = options.socketDirectory;
  ::chmod(dir.path().toLocal8Bit().constData(), 0755);  // the other user reaches the socket folder
  ASSERT_EQ(::mkdir(run.c_str(), 01777), 0);
  ::chmod(run.c_str(), 01777);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string path = socketPathFor(options, "com.example.echo");
  const pid_t server = serveAs(65534, path, pipeFds[1]);
  ::close(pipeFds[1]);
  char c;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);

  // A folder others may write.
  auto first = connect();
  auto o = call(first, "m", Json::array());
  await(o);
  EXPECT_EQ(o->error.code, NotPrivileged);
  ASSERT_TRUE(testsupport::waitFor([&] { return invalidations == 1; }));

  // A root folder with a socket that is not root's.
  ::chmod(run.c_str(), 0755);
  auto second = connect();
  o = call(second, "m", Json::array());
  await(o);
  EXPECT_EQ(o->error.code, NotPrivileged);
  EXPECT_THAT(o->error.text(), ::testing::HasSubstr("is not root's"));

  // A root socket whose server is not root.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto third = connect();
  o = call(third, "m", Json::array());
  await(o);
  EXPECT_EQ(o->error.code, NotPrivileged);
  EXPECT_THAT(o->error.text(), ::testing::HasSubstr("is not root"));

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(pipeFds[0]);

  // The same service run by root is accepted.
  ::unlink(path.c_str());
  auto listener = listen(echo());
  auto fourth = connect();
  o = call(fourth, "m", Json::array());
  await(o);
  EXPECT_FALSE(o->failed) << o->error.text();
}

// The one trusted user besides root (a helper run by the developer's own account): that user's
// folder, socket and server pass as root's do; any other user's folder, socket or server, a
// folder others may write, and the trusted user's service without the option are refused.
TEST_F(XpcTest, ClientTrustsItsOneTrustedUserAsItTrustsRootAndNoOtherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534, kOther = 65533;
  struct Case {
    const char* name;
    uid_t trusted, folderOwner;
    mode_t folderMode;
    uid_t socketOwner, server;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the trusted user's folder, socket and server", kUser, kUser, 0755, kUser, kUser, nullptr},
      {"root's folder, the trusted user's socket and server", kUser, 0, 0755, kUser, kUser,
       nullptr},
      {"without the option", 0, kUser, 0755, kUser, kUser, "is not root's alone"},
      {"another user's folder", kUser, kOther, 0755, kUser, kUser,
       "is not root's or the trusted user's alone"},
      {"a folder the group may write", kUser, kUser, 0775, kUser, kUser, "alone"},
      {"another user's socket", kUser, kUser, 0755, kOther, kUser, "socket"},
      {"another user's server", kUser, kUser, 0755, kUser, kOther,
       "is not root nor the trusted user"},
  };
  options.privileged = true;
  ::chmod(dir.path().toLocal8Bit().constData(), 0755);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.socketDirectory = dir.path().toStdString() + "/run" + std::to_string(round++);
    options.trustedUser = c.trusted;
    const std::string run = options.socketDirectory;
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ::chmod(run.c_str(), 01777);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string path = socketPathFor(options, "com.example.echo");
    const pid_t server = serveAs(c.server, path, pipeFds[1]);
    ::close(pipeFds[1]);
    char ready;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ::close(pipeFds[0]);
    ASSERT_EQ(::chown(path.c_str(), c.socketOwner, c.socketOwner), 0);
    ASSERT_EQ(::chown(run.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.folderMode), 0);

    auto connection = connect();
    auto o = call(connection, "m", Json::array());
    await(o);
    ASSERT_TRUE(o->failed);  // the stand-in server closes every connection unanswered
    if (c.refusal) {
      EXPECT_EQ(o->error.code, NotPrivileged);
      EXPECT_THAT(o->error.text(), ::testing::HasSubstr(c.refusal));
    } else {
      EXPECT_NE(o->error.code, NotPrivileged) << o->error.text();
    }
    connection->invalidate();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
}

}  // namespace
