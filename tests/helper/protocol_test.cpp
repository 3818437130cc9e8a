// ZELTHelperProtocol over the XPC layer: the fourteen selectors, each method's arguments and
// reply values across the socket, and calls that do not fit the declaration.

#include "shared/helper_protocol.h"

#include "test_env.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace platform::xpc;
using shared::HelperError;
using shared::StringMap;
using S = std::string;

namespace {

// Records each call as its selector and arguments, and answers with fixed values.
class RecordingHelper : public shared::ZELTHelperProtocol {
 public:
  // One entry per call, in order of arrival: a short name for the method, then its arguments as
  // text.
  std::vector<std::vector<S>> calls;
  std::mutex mutex;
  // Every method records before it answers, so a test that has seen a reply also finds the call in
  // the list. The lock covers calls that arrive on different threads.
  void record(std::vector<S> call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  void exitHelperWithCompletion(std::function<void()> c) override { record({"exit"}), c(); }
  void resetDNSWithCompletion(std::function<void(bool)> c) override { record({"reset"}), c(true); }
  void getVersionWithCompletion(std::function<void(S, S)> c) override {
    record({"version"}), c("1.0.11", "12");
  }
  // Answers with false and two different strings, so that a lost flag or a swap of the two texts
  // would show in the reply.
  void access(S d, std::function<void(bool, S, S)> c) override {
    record({"access", d}), c(false, "symbol_not_found", "TunnelOn");
  }
  void tunnelInit(S d, S a, S n, S b, S m, S o, std::function<void()> c) override {
    record({"init", d, a, n, b, m, o}), c();
  }
  void getTunnelVersion(S d, std::function<void(std::optional<S>)> c) override {
    record({"tunnelVersion", d});
    // The argument picks the answer, which lets one test cover both states of the optional: "/c"
    // gives "core 2.1", an empty path gives no value.
    c(d.empty() ? std::nullopt : std::optional<S>("core 2.1"));
  }
  void iosOn(S d, S t, S m, S s, bool p, std::function<void()> c) override {
    // The flag is written as a word, so the list of calls shows which way it arrived.
    record({"on", d, t, m, s, p ? "proxy" : "tunnel"}), c();
  }
  void iosOff(S d, std::function<void()> c) override { record({"off", d}), c(); }
  void getStatusWithCompletion(std::function<void(bool)> c) override {
    record({"status"}), c(true);
  }
  void setHive(S d, S ip, S port, S hive, S proto, S up, S down, S v6,
               std::function<void()> c) override {
    record({"hive", d, ip, port, hive, proto, up, down, v6}), c();
  }
  void setToken(S d, S app, S uid, S token, S device, S version, std::function<void()> c) override {
    record({"token", d, app, uid, token, device, version}), c();
  }
  void setForce(S d, S state, std::function<void()> c) override {
    record({"force", d, state}), c();
  }
  void setSplitRules(S d, StringMap lists, std::function<void()> c) override {
    std::vector<S> call{"split", d};
    // Entries are recorded in the order in which the map yields them. The test passes
    // domainWhitelist first and expects cidrBlacklist first, so it relies on a map sorted by key.
    for (const auto& [k, v] : lists) call.push_back(k + "=" + v);
    record(call), c();
  }
  void inAppUpdateWithPath(S path, std::int32_t pid,
                           std::function<void(std::optional<HelperError>)> c) override {
    record({"update", path, std::to_string(pid)});
    // An empty path selects success and any other path an error with a filled userInfo, so both
    // forms of the reply can be asked for.
    if (path.empty())
      c(std::nullopt);
    else
      c(HelperError{
          "com.plenvik424.mac.helper", 2, {{"Error", "Installer file is not a valid .pkg file."}}});
  }
};

// Joins both ends of the protocol in one process: a listener on a socket in a temporary folder
// exports the recorder, and remote is the typed proxy on a client connection to it. A call on
// remote therefore goes through the encoding, the socket and the decoding before it reaches
// object, and its reply comes back the same way.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() {
    options.socketDirectory = dir.path().toStdString();
    listener = std::make_unique<Listener>(shared::kHelperServiceName, options);
    // Each accepted connection exports the same recorder, so one list holds what came in.
    // Returning true accepts the connection.
    listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
      c->setExportedObject(shared::exportHelper(object));
      c->resume();
      return true;
    });
    EXPECT_TRUE(listener->resume(nullptr));
    connection = Connection::toService(shared::kHelperServiceName, options);
    connection->resume();
    // Errors are collected and not failed at once, because one test expects none and the other
    // exactly one. The handler may run on another thread, hence the lock.
    remote = shared::remoteHelper(RemoteProxy(connection, [this](const Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    }));
  }
  // Checks the condition with the mutex held, so done may read replies, failures or errors but
  // must not lock the mutex itself, which is not recursive. On a timeout the assertion leaves only
  // this function; the test that called it goes on.
  template <class F>
  void waitFor(F&& done) {
    ASSERT_TRUE(testsupport::waitFor([&] {
      std::lock_guard lock(mutex);
      return done();
    }));
  }

  QTemporaryDir dir;
  Options options;
  std::shared_ptr<RecordingHelper> object = std::make_shared<RecordingHelper>();
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<shared::ZELTHelperProtocol> remote;
  std::mutex mutex;
  std::vector<Error> errors;
};

// The selectors are the names a call carries over the connection, so a changed spelling would
// break a peer built with the old one. ElementsAre pins number, order and text.
TEST(HelperProtocol, DeclaresTheFourteenSelectorsInOrder) {
  EXPECT_THAT(
      shared::helperSelectors(),
      ::testing::ElementsAre(
          "exitHelperWithCompletion:", "resetDNSWithCompletion:", "getVersionWithCompletion:",
          "access:completion:",
          "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
          "getTunnelVersion:completion:", "iosOn:tlsMode:dnsMode:dnsServer:useProxy:completion:",
          "iosOff:completion:", "getStatusWithCompletion:",
          "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:"
          "completion:",
          "setToken:app:uid:token:device:version:completion:", "setForce:state:completion:",
          "setSplitRules:lists:completion:", "inAppUpdateWithPath:processID:reply:"));
}

// Sixteen calls for fourteen methods: getTunnelVersion and inAppUpdateWithPath are each made
// twice, once per form of their optional reply. The arguments within a call mostly differ from
// each other, so two that changed places would be noticed.
TEST_F(ProtocolTest, EveryMethodCarriesItsArgumentsAndReplies) {
  std::vector<S> replies;
  // Each completion holds a copy of add, but the copies refer to the one replies vector of this
  // test, which has to outlive them. The wait for all sixteen replies sees to that.
  auto add = [this, &replies](S s) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(s));
  };
  remote->exitHelperWithCompletion([=] { add("exit"); });
  remote->resetDNSWithCompletion([=](bool b) { add(b ? "reset true" : "reset false"); });
  remote->getVersionWithCompletion([=](S v, S b) { add("version " + v + " " + b); });
  remote->access("/opt/core.so", [=](bool ok, S code, S detail) {
    add("access " + S(ok ? "1 " : "0 ") + code + " " + detail);
  });
  remote->tunnelInit("/c", "app", "name", "brand", "model", "os", [=] { add("init"); });
  remote->getTunnelVersion("/c",
                           [=](std::optional<S> v) { add("tunnelVersion " + v.value_or("none")); });
  remote->getTunnelVersion("",
                           [=](std::optional<S> v) { add("tunnelVersion " + v.value_or("none")); });
  remote->iosOn("/c", "31", "1", "", true, [=] { add("on"); });
  remote->iosOff("/c", [=] { add("off"); });
  remote->getStatusWithCompletion([=](bool on) { add(on ? "status true" : "status false"); });
  remote->setHive("/c", "203.0.113.1", "443", "h", "tls", "6400", "0", "on", [=] { add("hive"); });
  remote->setToken("/c", "app", "uid", "tok", "dev", "1.0", [=] { add("token"); });
  remote->setForce("/c", "auto", [=] { add("force"); });
  remote->setSplitRules("/c", {{"domainWhitelist", "a,b"}, {"cidrBlacklist", "192.0.2.0/24"}},
                        [=] { add("split"); });
  // The negative process id shows that the sign survives the trip; the recorder must note "-7".
  remote->inAppUpdateWithPath("/tmp/p.pkg", -7, [=](std::optional<HelperError> e) {
    add(e ? "update " + e->domain + " " + std::to_string(e->code) + " " + e->userInfo.at("Error")
          : "update ok");
  });
  remote->inAppUpdateWithPath(
      "", 42, [=](std::optional<HelperError> e) { add(e ? "update error" : "update ok"); });
  // Replies are awaited by number and then compared in order, so the test also requires them to
  // arrive in the order of the calls.
  waitFor([&] { return replies.size() == 16; });
  EXPECT_THAT(replies,
              ::testing::ElementsAre(
                  "exit", "reset true", "version 1.0.11 12", "access 0 symbol_not_found TunnelOn",
                  "init", "tunnelVersion core 2.1", "tunnelVersion none", "on", "off",
                  "status true", "hive", "token", "force", "split",
                  "update com.plenvik424.mac.helper 2 Installer file is not a valid .pkg file.",
                  "update ok"));
  using V = std::vector<S>;
  // Read without the recorder's lock: all sixteen replies are in, and each call was recorded
  // before its reply.
  EXPECT_THAT(object->calls,
              ::testing::ElementsAre(
                  V{"exit"}, V{"reset"}, V{"version"}, V{"access", "/opt/core.so"},
                  V{"init", "/c", "app", "name", "brand", "model", "os"}, V{"tunnelVersion", "/c"},
                  V{"tunnelVersion", ""}, V{"on", "/c", "31", "1", "", "proxy"}, V{"off", "/c"},
                  V{"status"}, V{"hive", "/c", "203.0.113.1", "443", "h", "tls", "6400", "0", "on"},
                  V{"token", "/c", "app", "uid", "tok", "dev", "1.0"}, V{"force", "/c", "auto"},
                  V{"split", "/c", "cidrBlacklist=192.0.2.0/24", "domainWhitelist=a,b"},
                  V{"update", "/tmp/p.pkg", "-7"}, V{"update", "", "42"}));
  EXPECT_TRUE(errors.empty());
}

// Sends calls whose selector or arguments do not match a declared method. Each must fail with
// UnknownMethod on the caller's side and leave the recorder empty.
TEST_F(ProtocolTest, CallsThatDoNotFitTheDeclarationNeverReachTheObject) {
  std::vector<Error> failures;
  // Goes past the typed proxy, which could not express these calls. A reply is ignored, so a call
  // accepted by mistake leaves failures short of six and the wait below fails.
  auto raw = [&](const S& selector, Json args) {
    connection->call(
        selector, std::move(args), [](Json) {},
        [&, this](const Error& e) {
          std::lock_guard lock(mutex);
          failures.push_back(e);
        });
  };
  // A number where the path string belongs; the next call has the right type but one argument too
  // many.
  raw("access:completion:", Json::array({1}));
  raw("access:completion:", Json::array({"a", "b"}));
  // The last argument is the text "true", which must not be taken for the boolean.
  raw("iosOn:tlsMode:dnsMode:dnsServer:useProxy:completion:",
      Json::array({"a", "b", "c", "d", "true"}));
  // 4294967296 is 2^32 and does not fit the 32-bit process id; cut to 32 bits it would become 0,
  // so it has to be refused and not shortened.
  raw("inAppUpdateWithPath:processID:reply:", Json::array({"p", 4294967296LL}));
  // The map itself is well formed, but its value is a number and the declaration wants strings.
  raw("setSplitRules:lists:completion:", Json::array({"p", Json{{"k", 1}}}));
  raw("removeEverything:", Json::array());
  waitFor([&] { return failures.size() == 6; });
  for (const Error& e : failures) EXPECT_EQ(e.code, UnknownMethod) << e.text();
  EXPECT_TRUE(object->calls.empty());
  // A NUL byte in an argument is refused before it is sent.
  remote->access(S("/c\0/evil", 8), [](bool, S, S) {});
  // The length 8 given above (2 bytes, the NUL, 5 bytes) keeps the part after the NUL in the
  // string. This refusal goes to the proxy's error handler, while the six raw calls reported to
  // their own, so exactly one error is expected here.
  waitFor([&] { return errors.size() == 1; });
  EXPECT_EQ(errors[0].code, MessageRefused);
  EXPECT_TRUE(object->calls.empty());
}

}  // namespace
