/*
 * Drives a method channel from both of its ends, which share one registry and one name. A call
 * made at one end runs the handler of the other end later, from the event loop, and hands it a
 * result object through which the reply travels back. The tests pin down that a call gets exactly
 * one reply, whoever answers first, from whatever thread, and even when nobody answers. They have
 * to run the event loop through waitFor() before any reply can be seen.
 */
#include "platform/channel/method_channel.h"

#include "test_env.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using platform::ChannelRegistry;
using platform::MethodCall;
using platform::MethodReply;
using platform::MethodResult;

namespace {

constexpr auto kVpn = "com.quorvane.app/vpn";

// Collects replies. The callback from sink() holds a pointer to this object, so the object must
// outlive the calls it was passed to.
struct Replies {
  QList<MethodReply> got;
  auto sink() {
    return [this](MethodReply r) { got << r; };
  }
};

class ChannelTest : public ::testing::Test {
 protected:
  // Declared first because both ends below are fetched from it during construction.
  ChannelRegistry registry;
  platform::MethodChannel* host = registry.hostChannel(kVpn);
  platform::MethodChannel* library = registry.libraryChannel(kVpn);
};

TEST_F(ChannelTest, HandlerRunsQueuedAndAnswersOnce) {
  bool handlerRan = false;
  host->setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    handlerRan = true;
    EXPECT_EQ(call.method, "get_status");
    EXPECT_EQ(call.argument("key"), "v");
    EXPECT_TRUE(result.success(QStringLiteral("0")));
    // The return value tells the handler whether its answer counted: true for the first, false for
    // each later one, whether success or error.
    EXPECT_FALSE(result.success(QStringLiteral("1")));
    EXPECT_FALSE(result.error("3000"));
  });
  Replies replies;
  library->invokeMethod("get_status", {{"key", "v"}}, replies.sink());
  EXPECT_FALSE(handlerRan) << "the handler must not run inside the caller";
  ASSERT_TRUE(testsupport::waitFor([&] { return !replies.got.isEmpty(); }));
  // Runs the loop once more so that a wrongly queued second reply would be counted.
  QCoreApplication::processEvents();
  ASSERT_EQ(replies.got.size(), 1);
  EXPECT_TRUE(replies.got[0].isSuccess());
  EXPECT_EQ(replies.got[0].value.toString(), "0");
}

TEST_F(ChannelTest, LateAnswerAfterTimeOutAnswerIsDropped) {
  std::unique_ptr<MethodResult> held;
  host->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    // The copy shares the state of the original: once result has answered, held is refused too,
    // although it is a separate object.
    held = std::make_unique<MethodResult>(result);
    result.success(QStringLiteral("3000"));  // the time-out answers first
  });
  Replies replies;
  library->invokeMethod("on", {}, replies.sink());
  ASSERT_TRUE(testsupport::waitFor([&] { return held != nullptr; }));
  EXPECT_FALSE(held->success(QStringLiteral("0")));
  // Waits 50 ms on a condition that stays false, to give a dropped answer the chance to appear by
  // mistake.
  testsupport::waitFor([] { return false; }, 50);
  ASSERT_EQ(replies.got.size(), 1);
  EXPECT_EQ(replies.got[0].value.toString(), "3000");
}

TEST_F(ChannelTest, UnknownMethodsAndMissingHandlersAreNotImplemented) {
  host->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "print")
      result.success();
    else
      result.notImplemented();
  });
  Replies replies;
  library->invokeMethod("no_such_method", {}, replies.sink());
  // This name has no handler at the host end, while the first call reaches a handler that
  // declines. Both must look the same to the caller.
  registry.libraryChannel("com.quorvane.app/inAppUpdate")
      ->invokeMethod("inAppUpdate", {}, replies.sink());
  ASSERT_TRUE(testsupport::waitFor([&] { return replies.got.size() == 2; }));
  EXPECT_TRUE(replies.got[0].isNotImplemented());
  EXPECT_TRUE(replies.got[1].isNotImplemented());
}

TEST_F(ChannelTest, AnswerFromAnotherThreadArrivesOnTheRegistryThread) {
  std::unique_ptr<QThread> worker;
  host->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    // The thread takes its own copy of the result, since the handler returns before the answer is
    // given.
    worker.reset(QThread::create(
        [result] { result.error("xpc_connection_error", "gone", QStringLiteral("d")); }));
    worker->start();
  });
  QThread* replyThread = nullptr;
  Replies replies;
  library->invokeMethod("init", {}, [&](MethodReply r) {
    replyThread = QThread::currentThread();
    replies.got << r;
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return !replies.got.isEmpty(); }));
  // The reply can arrive while the thread is still finishing, and Qt aborts when a running QThread
  // is destroyed.
  worker->wait();
  EXPECT_EQ(replyThread, registry.thread());
  EXPECT_TRUE(replies.got[0].isError());
  EXPECT_EQ(replies.got[0].code, "xpc_connection_error");
  EXPECT_EQ(replies.got[0].message, "gone");
  EXPECT_EQ(replies.got[0].details.toString(), "d");
}

TEST_F(ChannelTest, DroppedResultStillAnswers) {
  // Lets the result go without an answer. When the last copy is gone, the channel itself replies
  // with the error "no_answer", so a caller is not left waiting.
  host->setMethodCallHandler([](const MethodCall&, MethodResult) {});
  Replies replies;
  library->invokeMethod("access", {}, replies.sink());
  ASSERT_TRUE(testsupport::waitFor([&] { return !replies.got.isEmpty(); }));
  EXPECT_TRUE(replies.got[0].isError());
  EXPECT_EQ(replies.got[0].code, "no_answer");
}

// The channel works in both directions: here the library end has the handler and the host end
// makes the call and gets the reply.
TEST_F(ChannelTest, HostCallsBackIntoTheLibrary) {
  QStringList seen;
  library->setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen << call.method;
    result.success(true);
  });
  Replies replies;
  host->invokeMethod("vpn_helper_unavailable", {}, replies.sink());
  ASSERT_TRUE(testsupport::waitFor([&] { return !replies.got.isEmpty(); }));
  EXPECT_EQ(seen, QStringList{"vpn_helper_unavailable"});
  EXPECT_TRUE(replies.got[0].value.toBool());
}

TEST_F(ChannelTest, CoroutineCallGivesTheReply) {
  host->setMethodCallHandler(
      [](const MethodCall& call, MethodResult result) { result.success(call.argument("x")); });
  MethodReply reply;
  bool done = false;
  platform::MethodArguments args;
  args.insert("x", "42");
  auto task = [&]() -> QCoro::Task<> {
    reply = co_await library->call(QStringLiteral("echo"), args);
    done = true;
  };
  // Starts the coroutine, which runs up to co_await and is resumed by the event loop inside
  // waitFor(). The locals it refers to must live until done is set.
  task();
  ASSERT_TRUE(testsupport::waitFor([&] { return done; }));
  EXPECT_EQ(reply.value.toString(), "42");
}

}  // namespace
