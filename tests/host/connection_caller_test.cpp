// The connection service's side of the tunnel channel, as a test caller until the connection
// service calls the channel itself: invokeVpnMethod (a channel error is printed back on the
// channel and gives nothing; get_status failures reach the caller), connectBody's reading of
// the "on" answer ("0" or nothing: started; "already_tunnel_on": started; any other text: the
// error code), the STUN request and the handler of the native call-back.

#include "host_fixture.h"

#include <gmock/gmock.h>

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

// What the connection service does with the channel.
class ConnectionCaller {
 public:
  explicit ConnectionCaller(platform::MethodChannel* channel) : channel_(channel) {
    // listenNativeEvents: "vpn_helper_unavailable" marks the tunnel down; every call gets nothing.
    channel_->setMethodCallHandler(
        [this](const platform::MethodCall& call, platform::MethodResult result) {
          if (call.method == QLatin1String("vpn_helper_unavailable")) tunnelUp = false;
          result.success();
        });
  }
  // invokeVpnMethod: the answer, or none after a channel error (printed back) or any failure.
  void invoke(const QString& method, const platform::MethodArguments& args,
              std::function<void(std::optional<QVariant>, std::optional<MethodReply>)> done) {
    channel_->invokeMethod(method, args, [this, method, done](MethodReply r) {
      if (r.isSuccess()) return done(r.value, std::nullopt);
      if (method == QLatin1String("get_status"))
        return done(std::nullopt, r);  // passed to the caller
      if (r.isError())
        channel_->invokeMethod(QStringLiteral("print"),
                               {{"message", method + ": " + r.code + " " + r.message}});
      done(std::nullopt, std::nullopt);
    });
  }
  // connectBody's "on": started, or the kept error code.
  void connect(const platform::MethodArguments& args, std::function<void(bool started)> done) {
    channel_->invokeMethod(QStringLiteral("on"), args, [this, done](MethodReply r) {
      if (r.isError() && r.code == QLatin1String("already_tunnel_on")) return done(true);
      if (r.isError()) {
        channel_->invokeMethod(QStringLiteral("print"),
                               {{"message", "on: " + r.code + " " + r.message}});
        return done(false);
      }
      const QString code = r.value.toString();
      if (r.value.isNull() || code == QLatin1String("0")) return done(true);
      lastError = code;
      done(false);
    });
  }
  bool tunnelUp = true;
  QString lastError;

 private:
  platform::MethodChannel* channel_;
};

class ConnectionCallerTest : public HostTest {
 protected:
  void SetUp() override { ASSERT_TRUE(helper_); }
};

TEST_F(ConnectionCallerTest, OnAnswersAreReadAsStartedOrAsTheErrorCode) {
  makePlugin();
  ConnectionCaller caller(library_);
  helper_->setAccessGranted(false);
  std::optional<bool> refused;
  caller.connect({}, [&](bool s) { refused = s; });
  ASSERT_TRUE(waitFor([&] { return refused.has_value(); }));
  EXPECT_FALSE(*refused);
  EXPECT_EQ(caller.lastError, "2000") << "any other text is kept as the error code";
  helper_->setAccessGranted(true);
  std::optional<bool> started;
  caller.connect({{"dnsMode", "1"}}, [&](bool s) { started = s; });
  ASSERT_TRUE(waitFor([&] { return started.has_value(); }));
  EXPECT_TRUE(*started) << "\"0\" is started";
}

TEST_F(ConnectionCallerTest, AlreadyTunnelOnCountsAsStartedAndChannelErrorsArePrintedBack) {
  // A native end that answers "on" with the channel error "already_tunnel_on".
  platform::MethodChannel* host = registry_.hostChannel(QStringLiteral("com.quorvane.app/vpn"));
  QStringList printed;
  host->setMethodCallHandler([&](const platform::MethodCall& call, platform::MethodResult result) {
    if (call.method == QLatin1String("on"))
      result.error(QStringLiteral("already_tunnel_on"), QStringLiteral("on already"));
    else if (call.method == QLatin1String("print")) {
      printed << call.argument(QStringLiteral("message"));
      result.success();
    } else if (call.method == QLatin1String("init"))
      result.error(QStringLiteral("timeout"), QStringLiteral("Helper did not respond in time"));
    else if (call.method == QLatin1String("get_status"))
      result.error(QStringLiteral("xpc_connection_error"), QStringLiteral("gone"));
    else
      result.notImplemented();
  });
  ConnectionCaller caller(library_);
  std::optional<bool> started;
  caller.connect({}, [&](bool s) { started = s; });
  ASSERT_TRUE(waitFor([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
  EXPECT_TRUE(caller.lastError.isEmpty());

  bool initDone = false;
  std::optional<QVariant> initValue = QVariant(1);
  caller.invoke("init", {}, [&](std::optional<QVariant> v, std::optional<MethodReply>) {
    initValue = v;
    initDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return initDone && printed.size() == 1; }));
  EXPECT_FALSE(initValue.has_value());
  EXPECT_EQ(printed[0], "init: timeout Helper did not respond in time");

  std::optional<MethodReply> statusFailure;
  caller.invoke("get_status", {},
                [&](std::optional<QVariant>, std::optional<MethodReply> f) { statusFailure = f; });
  ASSERT_TRUE(waitFor([&] { return statusFailure.has_value(); }));
  EXPECT_EQ(statusFailure->code, "xpc_connection_error") << "get_status failures reach the caller";
  EXPECT_EQ(printed.size(), 1);
}

TEST_F(ConnectionCallerTest, TheNativeCallBackMarksTheTunnelDown) {
  makePlugin();
  ConnectionCaller caller(library_);
  ASSERT_TRUE(
      waitAnswered(call("set_hive", {{"ip", "192.0.2.10"}, {"port", "443"}, {"hive", "h1"}})));
  std::optional<bool> started;
  caller.connect({}, [&](bool s) { started = s; });
  ASSERT_TRUE(waitFor([&] { return started == true; }));
  helper_->setAccessGranted(false);
  helper_->interrupt();
  ASSERT_TRUE(waitFor([&] { return !caller.tunnelUp; }));
  EXPECT_EQ(notices_->requests().size(), 1);
}

}  // namespace
