// The XPC layer over Unix-domain sockets: serial delivery, one answer per call, per-call error
// handlers, interruption and invalidation, the message rules, and privileged services.

#include "platform/xpc/xpc.h"

#include "raw_peer.h"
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
#include <filesystem>
#include <mutex>
#include <thread>

using namespace platform::xpc;

namespace {

// A call's outcome: its reply values or its error, and how many answers came.
struct Outcome {
  // The answer handlers write the fields below under this mutex; the tests read them without it
  // once await() has seen the answer.
  std::mutex mutex;
  // A count rather than a flag, so a second answer to the same call would show as 2.
  int answers = 0;
  Json values;
  Error error;
  // Set by the error handler alone, which tells an error from an empty reply.
  bool failed = false;
  bool done() {
    std::lock_guard lock(mutex);
    return answers > 0;
  }
};

// Gives each test its own temporary folder, and so its own socket path. listen() and connect()
// pass on the options as they stand at the call, so a test sets its limits first. The counters are
// atomic and the list of server ends has a mutex because the handlers need not run on the test's
// thread.
class XpcTest : public ::testing::Test {
 protected:
  // Only the parent folder exists at this point. Tests that need a particular owner or mode create
  // the socket folder themselves before anything listens.
  XpcTest() { options.socketDirectory = dir.path().toStdString() + "/run"; }
  ~XpcTest() override {
    std::lock_guard lock(serverMutex);
    serverConnections.clear();
  }

  // The caller owns the listener and must keep it for as long as the service should run. With
  // accept false the delegate still counts and keeps the connection, but turns it down.
  std::unique_ptr<Listener> listen(Connection::Handler handler, bool accept = true) {
    auto listener = std::make_unique<Listener>("com.example.echo", options);
    listener->setDelegate([this, handler, accept](const std::shared_ptr<Connection>& c) {
      ++delegateCalls;
      {
        // The lock covers the push alone. It is released before resume(), because a call handler
        // may take the same mutex, as the "crash" handler below does.
        std::lock_guard lock(serverMutex);
        serverConnections.push_back(c);
      }
      if (!accept) return false;
      // The object is set before resume(), so the first call already finds it.
      c->setExportedObject(handler);
      c->resume();
      return true;
    });
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(listener->resume(&error)) << error;
    return listener;
  }
  // Needs no running service: a missing one shows only when a call is made. Both handlers are in
  // place before resume(), so no event goes uncounted.
  std::shared_ptr<Connection> connect() {
    auto c = Connection::toService("com.example.echo", options);
    c->setInterruptionHandler([this] { ++interruptions; });
    c->setInvalidationHandler([this] { ++invalidations; });
    c->resume();
    return c;
  }
  // Returns at once. Both handlers share ownership of the Outcome, so an answer that arrives after
  // the test has let go of it still writes to live memory.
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
  // A timeout here is a fatal failure, but it leaves only this helper: the calling test goes on
  // with an unanswered Outcome.
  static void await(const std::shared_ptr<Outcome>& o) {
    ASSERT_TRUE(testsupport::waitFor([&] { return o->done(); }));
  }

  // Declared first and so destroyed last: the folder is removed after the connections are gone.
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
  // Fifty calls overrun a queue of 2 many times over. All must still get a reply, since a call
  // that failed would leave a gap in the order.
  options.maxQueuedCalls = 2;
  std::atomic<int> inside{0}, most{0};
  auto listener = listen([&](const std::string&, Json args, Reply reply) {
    // The increment yields the number of handler runs in progress, which is 1 as long as calls do
    // not overlap; most keeps the highest value seen.
    most = std::max(most.load(), ++inside);
    // Yielding keeps each run open long enough for an overlapping one to be counted.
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
          // Comes after the push, so once done reaches 50 the order is complete and can be read
          // without the mutex. The error handler counts too, so a failure ends the wait and then
          // shows in the comparison.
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
      // Only this first answer may reach the client, which must see [1]; the second reply and the
      // failure after it must have no effect.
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
  // Dropping the last reply handle must itself produce an error, or the caller would wait without
  // end.
  EXPECT_EQ(drop->error.code, ReplyInvalid);
}

TEST_F(XpcTest, InterruptionFailsCallsInFlightAndTheNextCallReachesARestartedService) {
  std::shared_ptr<Connection> server;
  std::atomic<bool> hold{true};
  auto first = listen([&](const std::string& selector, Json, Reply reply) {
    if (selector == "crash") {
      std::lock_guard lock(serverMutex);
      // There is one client, so back() is the server end the call came in on.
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
  // Interrupted, not Invalidated: the call is lost but the connection may be used again.
  EXPECT_EQ(crashed->error.code, Interrupted);
  ASSERT_TRUE(testsupport::waitFor([&] { return interruptions == 1; }));
  // The first listener goes before the second is made, so the two do not hold the same socket path
  // at once.
  first.reset();
  auto second =
      listen([](const std::string&, Json, Reply reply) { reply(Json::array({"second"})); });
  // Uses the same client object with no new connect(): the call itself has to bring the connection
  // up again.
  auto again = call(c, "m", Json::array());
  await(again);
  EXPECT_EQ(again->values, Json::array({"second"}));
  EXPECT_EQ(invalidations.load(), 0);
}

// Being turned down by the delegate is final, unlike an interruption. The second call must fail
// without reaching the service, so delegateCalls stays at 1.
TEST_F(XpcTest, RefusedConnectionIsInvalidatedForGood) {
  auto listener = listen(echo(), false);
  auto c = connect();
  auto refused = call(c, "m", Json::array());
  await(refused);
  EXPECT_EQ(refused->error.code, Invalidated);
  // The call's answer may arrive before the invalidation handler has run, so the count is awaited
  // rather than read at once.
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
  // Unlike a refusal, a failed connect is not final: the same connection works as soon as a
  // listener exists.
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
  // Strings holding a NUL are built with an explicit length, since "a\0b" alone would end up as
  // "a". The string of 65 bytes is one over the limit of 64. The nine strings of 60 bytes each
  // pass that limit, but their 540 bytes exceed the frame limit of 512.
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
  // Exactly 64 bytes is still allowed.
  auto fine = call(c, "m", Json::array({std::string(64, 'x')}));
  await(fine);
  EXPECT_FALSE(fine->failed);
  // Only the last call reached the handler, so the four refused ones never ran.
  EXPECT_EQ(served.load(), 1);
}

using testsupport::RawPeer;

// A value nested `depth` arrays deep, as text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(XpcTest, FramesAreCheckedWithoutRecursionAgainstNestingStringAndShapeRules) {
  Options rules;
  rules.maxStringBytes = 8;
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"64 levels", R"({"a":)" + nested(63) + "}", true},
      {"65 levels", R"({"a":)" + nested(64) + "}", false},
      {"200,000 levels", R"({"a":)" + nested(200000) + "}", false},
      {"brackets inside a string do not count", R"({"a":")" + std::string(7, '[') + R"("})", true},
      {"a NUL byte deep inside", R"({"a":[[[{"b":"x\u0000"}]]]})", false},
      {"a NUL byte in a key", R"({"a\u0000":1})", false},
      {"a long string", R"({"a":"123456789"})", false},
      {"not an object", "[1]", false},
      {"not JSON", "{\"a\":", false},
  };
  for (const auto& c : cases) {
    Json frame;
    std::string why;
    EXPECT_EQ(decodeFrame(c.body, rules, frame, &why), c.ok) << c.name << ": " << why;
  }
  // A value built in memory is checked the same way.
  Json deep = Json::array();
  // Each pass wraps the value in one more array, giving 101 levels in the end, well past the 64
  // passed below.
  for (int i = 0; i < 100; ++i) deep = Json::array({std::move(deep)});
  std::string why;
  EXPECT_FALSE(checkStrings(deep, 8, &why, 64));
  EXPECT_THAT(why, ::testing::HasSubstr("nested deeper than 64"));
}

TEST_F(XpcTest, ServiceEndsAConnectionThatBreaksTheRulesAndKeepsServing) {
  // The body nested 200,000 deep takes about 400,000 bytes. A cap of 1 MiB lets it past the size
  // check, so that its nesting is what gets it refused.
  options.maxFrameBytes = 1 << 20;
  std::atomic<int> served{0};
  auto listener = listen([&](const std::string&, Json, Reply reply) {
    ++served;
    reply(Json::array());
  });
  // A frame starts with four length bytes, highest first. 00 20 00 00 announces 2,097,152 bytes,
  // twice the cap, and 00 00 01 00 announces 256 where only six follow. The explicit lengths keep
  // the NUL bytes in the strings.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a NUL byte", RawPeer::frame(R"({"c":1,"s":"m","a":["a\u0000b"]})")},
      {"a frame over the cap", std::string("\x00\x20\x00\x00", 4)},
      {"an empty frame", std::string(4, '\0')},
      {"not JSON", RawPeer::frame("not json")},
      {"nested 200,000 deep", RawPeer::frame(R"({"c":1,"s":"m","a":)" + nested(200000) + "}")},
      {"a call without its arguments", RawPeer::frame(R"({"c":1,"s":"m"})")},
      {"a truncated frame", std::string("\x00\x00\x01\x00{\"c\":1", 10)},
  };
  for (const auto& c : cases) {
    RawPeer peer(listener->socketPath());
    // The handshake has to succeed first; otherwise it, and not the bad frame, could be what ends
    // the connection.
    ASSERT_TRUE(peer.answerChallenge()) << c.name;
    ASSERT_TRUE(peer.sendBytes(c.bytes)) << c.name;
    // Closing only the sending side tells the service that the rest will not come, while the peer
    // can still read and so see the service close.
    if (std::string(c.name) == "a truncated frame") ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(peer.closedByService()) << c.name;
  }
  EXPECT_EQ(served.load(), 0);
  // A new client on the same listener shows that the bad peers ended only their own connections.
  auto c = connect();
  auto ok = call(c, "m", Json::array());
  await(ok);
  EXPECT_FALSE(ok->failed) << ok->error.text();
}

TEST_F(XpcTest, OnlyFramesAfterTheEchoedChallengeCount) {
  // Short, because the silent peer below has to sit out the whole deadline.
  options.handshakeTimeout = std::chrono::milliseconds(300);
  std::atomic<int> served{0};
  auto listener = listen([&](const std::string&, Json, Reply reply) {
    ++served;
    reply(Json::array({"served"}));
  });
  {
    // Written before the service accepted the process: dropped unread.
    RawPeer early(listener->socketPath());
    ASSERT_TRUE(early.sendFrame(RawPeer::call(1, "early", Json::array())));
    // Waits until the service has taken the connection, so the early frame was certainly written
    // before the challenge is answered.
    ASSERT_TRUE(testsupport::waitFor([&] { return delegateCalls == 1; }));
    ASSERT_TRUE(early.answerChallenge());
    ASSERT_TRUE(early.sendFrame(RawPeer::call(2, "late", Json::array())));
    const auto answer = early.readFrame();
    ASSERT_TRUE(answer.has_value());
    // The reply carries the number of its call. A first answer numbered 2 shows that call 1 got
    // none, and the served count of 1 shows that it did not run either.
    EXPECT_EQ((*answer)["r"], 2);
    EXPECT_EQ(served.load(), 1);
  }
  {
    RawPeer wrong(listener->socketPath());
    ASSERT_TRUE(wrong.readFrame().has_value());
    // Well-formed and in time, but not the value the challenge asked for.
    ASSERT_TRUE(wrong.sendFrame(Json{{"h", "0000"}}));
    EXPECT_TRUE(wrong.closedByService());
  }
  {
    RawPeer silent(listener->socketPath());
    ASSERT_TRUE(silent.readFrame().has_value());
    EXPECT_TRUE(silent.closedByService()) << "the handshake has a deadline";
  }
  EXPECT_EQ(served.load(), 1);
}

// The process that connected answers the challenge; then another process writes a call on the
// same socket: a child it forked, or a process it passed the descriptor to.
TEST_F(XpcTest, AFrameFromAnotherProcessEndsTheConnection) {
  std::atomic<int> served{0};
  auto listener = listen([&](const std::string&, Json, Reply reply) {
    ++served;
    reply(Json::array());
  });
  // The frame is built before any fork, so the child has little more to do than send it and exit.
  const std::string call = RawPeer::frame(RawPeer::call(1, "m", Json::array()).dump());
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "passed descriptor" : "forked child");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_t other = -1;
    // This child is forked before the peer connects, so it inherits no copy of the socket and can
    // get it only through the pair. In the other round the fork comes after the connect, so that
    // the child does inherit it.
    if (passed) {
      other = ::fork();
      if (other == 0) {
        const int fd = RawPeer::receiveDescriptor(pair[1]);
        ::_exit(fd >= 0 && ::send(fd, call.data(), call.size(), MSG_NOSIGNAL) > 0 ? 0 : 1);
      }
    }
    RawPeer peer(listener->socketPath());
    // This process answers the challenge, so the connection belongs to it and not to the child.
    ASSERT_TRUE(peer.answerChallenge());
    if (passed) {
      ASSERT_TRUE(RawPeer::passDescriptor(pair[0], peer.fd()));
    } else {
      other = ::fork();
      if (other == 0)
        ::_exit(::send(peer.fd(), call.data(), call.size(), MSG_NOSIGNAL) > 0 ? 0 : 1);
    }
    // Starts at -1 so that a failed wait is not taken for a clean exit. Unless the child wrote its
    // call, the close below would prove nothing.
    int status = -1;
    ::waitpid(other, &status, 0);
    EXPECT_EQ(status, 0) << "the other process wrote its call";
    EXPECT_TRUE(peer.closedByService());
    ::close(pair[0]);
    ::close(pair[1]);
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(XpcTest, APrivilegedServiceClosesAUserItDoesNotAllowBeforeReadingAnything) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  // The temporary folder is made for its owner alone; the chmod that follows lets the child reach
  // the socket path after it has changed user.
  options.privileged = true;
  ::chmod(dir.path().toLocal8Bit().constData(), 0755);
  // The lines live as long as the log: a detached connection thread may still note the
  // unanswered challenge of the allowed child after this test has returned.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  const auto logged = std::make_shared<Lines>();
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    options.allowedUsers = allowed ? std::vector<uid_t>{kUser} : std::vector<uid_t>{};
    auto listener = listen(echo());
    // Installed before the fork, so the refusal of this round's child goes to it.
    listener->setRefusalLog(std::make_shared<RefusalLog>([logged](const std::string& l) {
      std::lock_guard lock(logged->mutex);
      logged->lines.push_back(l);
    }));
    const std::string path = listener->socketPath();
    const pid_t child = ::fork();
    if (child == 0) {
      // The group is changed first: once the user is no longer root, setgid would be denied.
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(9);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(8);
      char byte;
      // 0: closed without a byte; 1: the challenge began.
      ::_exit(::read(fd, &byte, 1) == 1 ? 1 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child exited by itself. Its setup failures use 8
    // and 9, which match neither expected result.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), allowed ? 1 : 0);
  }
  std::lock_guard lock(logged->mutex);
  EXPECT_EQ(std::count_if(logged->lines.begin(), logged->lines.end(),
                          [](const std::string& l) {
                            return l.find("is refused: the user is not allowed") !=
                                   std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(logged->lines);
  // MatchesRegex has to match the whole line, while the count above only looks for a part of it.
  // The process number differs from run to run.
  EXPECT_THAT(logged->lines, ::testing::Contains(::testing::MatchesRegex(
                                 "a connection of uid 65534 process [0-9]+ is refused: the user is "
                                 "not allowed")));
}

TEST_F(XpcTest, ConnectionsAreCappedInAllPerUserAndPerProcessWithBoundedThreads) {
  // Linux lists each thread of the process as one entry in this folder.
  const auto threads = [] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  // In each row one limit is lower than the others and decides the result. All peers come from
  // this one process and user, so the three limits apply to them together.
  const struct {
    const char* name;
    std::size_t all, perUser, perProcess, expected;
  } cases[] = {
      {"per process", 64, 16, 3, 3},
      {"per user", 64, 5, 64, 5},
      {"in all", 7, 16, 64, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.maxConnections = c.all;
    options.maxConnectionsPerUser = c.perUser;
    options.maxConnectionsPerProcess = c.perProcess;
    auto listener = listen(echo());
    const std::size_t before = threads();
    std::vector<std::unique_ptr<RawPeer>> peers;
    // The peers stay open in the vector, so admitted ones keep their places while the rest try.
    for (int i = 0; i < 1000; ++i)
      peers.push_back(std::make_unique<RawPeer>(listener->socketPath()));
    std::size_t challenged = 0;
    for (auto& p : peers) {
      if (!p->connected()) continue;
      // A refused connection is closed before anything is sent to it.
      const auto first = p->readFrame(2000);
      if (first && first->contains("h")) ++challenged;
    }
    EXPECT_EQ(challenged, c.expected);
    // Allows two threads for each admitted connection and two to spare: at most 8 more than before
    // when 3 are admitted, whatever the number of attempts.
    EXPECT_LE(threads(), before + 2 * c.expected + 2);
    peers.clear();
    // The service needs time to notice that the peers have closed, so new connections are tried
    // until one is challenged.
    ASSERT_TRUE(testsupport::waitFor([&] {
      // Once they are gone, their places are free again.
      RawPeer again(listener->socketPath());
      const auto first = again.readFrame(2000);
      return first && first->contains("h");
    }));
    // Lets go of this round's server ends before the next round takes its thread count.
    std::lock_guard lock(serverMutex);
    serverConnections.clear();
  }
}

TEST_F(XpcTest, RefusalsAreLoggedOncePerPeerWithinARateLimit) {
  // Time moves by advance() rather than by sleeping, so the second cannot run out between the
  // refusals below.
  platform::dispatch::VirtualClock virtualClock;
  std::vector<std::string> lines;
  // Allows three refusals a second. The two lines of peer 1 count as one refusal, and its repeat
  // is neither logged nor counted, so peers 2 and 3 still fit. Peers 4 and 5 go over the limit and
  // make up the 2 reported later.
  RefusalLog log([&](const std::string& l) { lines.push_back(l); }, 3, std::chrono::seconds(1));
  log.refuse("peer 1", {"one", "one more"});
  log.refuse("peer 1", {"one again"});
  log.refuse("peer 2", {"two"});
  log.refuse("peer 3", {"three"});
  log.refuse("peer 4", {"four"});
  log.refuse("peer 5", {"five"});
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "one more", "two", "three"}));
  virtualClock.advance(std::chrono::seconds(1));
  log.refuse("peer 6", {"six"});
  EXPECT_EQ(lines.back(), "six");
  // The summary of what was held back comes just before the first line of the new second.
  EXPECT_EQ(lines[lines.size() - 2], "2 more refusals were not logged");
}

// A server run by another user in a child process.
pid_t serveAs(uid_t uid, const std::string& path, int ready) {
  const pid_t pid = ::fork();
  // Only the parent returns. The child exits on a failed setup or serves until it is killed, so it
  // never runs on into the test.
  if (pid != 0) return pid;
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    ::_exit(2);
  // Sent once the socket is bound and listening, so the parent can change its owner or connect
  // without racing the child.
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
  // Open to all so that the other user can create its socket here, which is also the first
  // condition to be refused. The umask can take bits away from mkdir, so the mode is set again.
  ASSERT_EQ(::mkdir(run.c_str(), 01777), 0);
  ::chmod(run.c_str(), 01777);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string path = socketPathFor(options, "com.example.echo");
  const pid_t server = serveAs(65534, path, pipeFds[1]);
  ::close(pipeFds[1]);
  char c;
  // The parent has closed its own write end, so a child that failed early gives end of file here
  // instead of blocking the test.
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);

  // A folder others may write.
  auto first = connect();
  auto o = call(first, "m", Json::array());
  await(o);
  EXPECT_EQ(o->error.code, NotPrivileged);
  // The refusal also invalidates the connection, which is why each stage below makes a new one.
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
  // Folder and socket now pass, so only the identity of the running server is left to refuse it.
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
  // Each refused row differs from the first in a single value, so the expected text shows which
  // check turned it down.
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
    // A new folder each round, so no owner, mode or socket is left over from the last one.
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
    // Owners and mode are set only after the server has bound: in a folder with its final owner
    // and mode, the server's user might not be able to create the socket.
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
      // Acceptance shows only indirectly: the call still fails because the server hangs up, but
      // not with NotPrivileged.
      EXPECT_NE(o->error.code, NotPrivileged) << o->error.text();
    }
    connection->invalidate();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
}

}  // namespace
