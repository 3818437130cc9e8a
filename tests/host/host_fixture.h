#pragma once
// A VPNPlugin on the test's channel registry with a fake helper, virtual time, a recording
// notification centre, the recording core as its dylib and a fake pkexec with the test build
// of the install tool.

#include "fake_helper.h"
#include "test_env.h"

#include "host/vpn_plugin.h"
#include "platform/channel/method_channel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notifications/notifications.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace hosttest {

using platform::MethodReply;
using testsupport::readFile;
using testsupport::writeFile;

// A call in flight on the library's end of the channel.
struct Call {
  std::shared_ptr<std::vector<MethodReply>> replies = std::make_shared<std::vector<MethodReply>>();
  bool answered() const { return !replies->empty(); }
  const MethodReply& reply() const { return replies->front(); }
  QVariant value() const { return replies->empty() ? QVariant() : replies->front().value; }
};

class HostTest : public ::testing::Test {
 protected:
  HostTest();
  ~HostTest() override;

  // The test's folder.
  std::string path(const std::string& relative) const;
  // Makes the plugin (the helper back end unless `packetTunnel`).
  void makePlugin(bool packetTunnel = false);
  platform::networkextension::ProviderConfig providerConfig() const;
  host::HelperEndpoint endpoint() const;

  Call call(const QString& method, const platform::MethodArguments& arguments = {});
  // Waits (real time, events processed) for the call's answer.
  bool waitAnswered(const Call& c, int ms = 5000);
  bool waitFor(const std::function<bool()>& condition, int ms = 5000);
  // Moves virtual time and lets the main queue run what fell due.
  void advance(std::chrono::milliseconds step);
  // Runs queued events a few times without moving time.
  void settle();
  // The fake helper's calls of one selector have arrived.
  bool waitCalls(const std::string& selector, int n, int ms = 5000);
  // Makes the helper ready (a setter through the readiness queue).
  void makeReady();
  // The helper file is missing; pkexec answers with `exitCode`, or runs the install tool.
  void scriptInstaller(std::optional<int> exitCode);
  std::vector<Json> pkexecLog() const;
  // Library calls from the native side ("vpn_helper_unavailable").
  int helperUnavailableCallbacks() const { return *callbacks_; }

  QTemporaryDir dir_;
  std::unique_ptr<platform::dispatch::VirtualClock> clock_;
  std::shared_ptr<FakeHelper> helper_;
  std::shared_ptr<platform::notifications::RecordingNotificationCenter> notices_ =
      std::make_shared<platform::notifications::RecordingNotificationCenter>();
  platform::ChannelRegistry registry_;
  platform::MethodChannel* library_ =
      registry_.libraryChannel(QStringLiteral("com.quorvane.app/vpn"));
  std::unique_ptr<host::VPNPlugin> plugin_;
  std::shared_ptr<int> callbacks_ = std::make_shared<int>(0);
  std::string corePath_;
};

}  // namespace hosttest
