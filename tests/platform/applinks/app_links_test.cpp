/*
 * Checks how links that open the application reach it: the launch link is asked for through a
 * coroutine, later ones arrive as a signal. The in-process service must queue deliveries, even
 * from another thread, and keep their order, while the scripted double emits at once. The service
 * is shared by the process, so a test that replaces it has to put the default back.
 */
#include "platform/applinks/app_links.h"

#include "test_env.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

std::optional<QString> initialOf(platform::AppLinkService& service) {
  std::optional<QString> out;
  bool done = false;
  auto body = [&]() -> QCoro::Task<> {
    out = co_await service.initialLink();
    done = true;
  };
  // The coroutine starts right here and works on the locals by reference; body and the locals stay
  // alive until the wait ends.
  body();
  EXPECT_TRUE(testsupport::waitFor([&] { return done; }));
  return out;
}

TEST(AppLinks, InProcessServiceGivesTheLaunchLinkAndQueuesLaterLinksInOrder) {
  platform::InProcessAppLinks links;
  EXPECT_EQ(initialOf(links), std::nullopt);
  links.setLaunchLink(QStringLiteral("https://example.invalid/open/store?type=vip"));
  EXPECT_EQ(initialOf(links), QStringLiteral("https://example.invalid/open/store?type=vip"));

  QStringList received;
  QObject::connect(&links, &platform::AppLinkService::linkReceived,
                   [&](const QString& l) { received << l; });
  links.deliver(QStringLiteral("a"));
  // Delivered queued: never inside the host's stack.
  EXPECT_TRUE(received.isEmpty());
  std::thread other([&] { links.deliver(QStringLiteral("b")); });
  // Joined before the event loop runs, so "b" is queued behind "a" and the order is certain.
  other.join();
  ASSERT_TRUE(testsupport::waitFor([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (QStringList{"a", "b"}));
}

TEST(AppLinks, ProcessServiceCanBeReplacedByTheScriptedDouble) {
  EXPECT_EQ(&platform::appLinks(), &platform::inProcessAppLinks());
  auto scripted = std::make_unique<platform::ScriptedAppLinks>();
  auto* raw = scripted.get();
  raw->launchLink = QStringLiteral("/open/home");
  platform::setAppLinks(std::move(scripted));
  EXPECT_EQ(&platform::appLinks(), raw);
  EXPECT_EQ(initialOf(platform::appLinks()), QStringLiteral("/open/home"));
  EXPECT_EQ(raw->initialLinkQuestions, 1);
  QStringList received;
  auto c = QObject::connect(raw, &platform::AppLinkService::linkReceived,
                            [&](const QString& l) { received << l; });
  EXPECT_EQ(raw->listenerCount(), 1);
  raw->deliver(QStringLiteral("x"));
  EXPECT_EQ(received, QStringList{"x"});
  QObject::disconnect(c);
  EXPECT_EQ(raw->listenerCount(), 0);
  // Null brings the in-process service back; raw must not be used from here on, as the service
  // held the double.
  platform::setAppLinks(nullptr);
  EXPECT_EQ(&platform::appLinks(), &platform::inProcessAppLinks());
}

}  // namespace
