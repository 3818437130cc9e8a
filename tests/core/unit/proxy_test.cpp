// The local proxies against clients that never finish their request: each is dropped once its
// head is overdue, and a proper request is still served.

#include "proxy_mode.h"
#include "rules.h"

#include "../proto/loops.h"

#include "test_env.h"

#include <asio.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using asio::ip::tcp;

// Binding to port 0 lets the system pick an unused port, which is then read back. The acceptor
// closes on return, so the number is free for the proxy to bind but not reserved.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Returns a connected blocking socket that the caller must close, or -1 when the connect fails.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes the socket before the deadline (whatever it sent first).
bool closedWithin(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed each round, so a peer that keeps sending data can't push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buffer[512];
    // End of stream (0) and an error such as a reset (-1) both count as closed; received bytes are
    // discarded and the wait goes on.
    if (::read(fd, buffer, sizeof buffer) <= 0) return true;
  }
}

TEST(CoreProxyHeads, ClientsThatNeverFinishTheirRequestAreDroppedInTime) {
  plenvik::core::CoreSettings settings;
  settings.proxyAddress = "127.0.0.1";
  settings.httpPort = freePort();
  settings.socksPort = freePort();
  settings.headTimeoutMs = 300;
  plenvik::net::LoopPool loops;
  loops.start(2);
  std::vector<std::shared_ptr<plenvik::core::NodeLink>> links;
  for (unsigned i = 0; i < loops.size(); ++i)
    links.push_back(
        std::make_shared<plenvik::core::NodeLink>(loops.at(i), plenvik::core::NodeConfig{}));
  plenvik::core::Rules::Input direct;
  direct.forced = false;  // everything goes directly
  auto rules = std::make_shared<const plenvik::core::Rules>(direct);
  auto proxy = std::make_shared<plenvik::core::ProxyMode>(loops, links, rules, settings, false);
  std::string error;
  bool started = false;
  // The asserts below read both captured variables, so run must not return before the lambda has
  // finished.
  loops.run(0, [&] { started = proxy->start(error); });
  ASSERT_TRUE(started) << error;

  const struct {
    const char* name;
    std::uint16_t port;
    // A std::string because the SOCKS5 request contains zero bytes: built without its length of 7,
    // it would end after "\x05\x01".
    std::string partial;
  } slow[] = {
      {"an HTTP head without its end", settings.httpPort, "GET http://a.test/ HTTP/1.1\r\nHost: a"},
      {"an HTTP client that sends nothing", settings.httpPort, ""},
      {"a SOCKS5 greeting cut short", settings.socksPort, std::string("\x05", 1)},
      {"a SOCKS5 request cut short", settings.socksPort,
       std::string("\x05\x01\x00\x05\x01\x00\x03", 7)},
  };
  // All 4 * 75 = 300 connections are open before the first is checked, so the proxy has to time
  // them out side by side.
  std::vector<int> held;
  for (const auto& s : slow)
    for (int i = 0; i < 75; ++i) {
      const int fd = connectTo(s.port);
      ASSERT_GE(fd, 0) << s.name;
      if (!s.partial.empty()) {
        ASSERT_GT(::send(fd, s.partial.data(), s.partial.size(), 0), 0);
      }
      held.push_back(fd);
    }
  // One deadline shared by all sockets: the whole check takes about 10 s at worst, not 10 s per
  // client.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t dropped = 0;
  for (const int fd : held) {
    dropped += closedWithin(fd, deadline);
    ::close(fd);
  }
  EXPECT_EQ(dropped, held.size()) << "every one of 300 slow clients is dropped";

  // A request that arrives whole is answered (here: no way to the target).
  const int fd = connectTo(settings.httpPort);
  const std::string request = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), 0), 0);
  // Zero-filled and read one byte short, so the text stays terminated.
  char answer[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  EXPECT_GT(::read(fd, answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 502", 0), 0u) << answer;
  ::close(fd);

  // Listening ends first, then each loop drops its own share on its own thread, while the loops
  // still run to execute these calls.
  loops.run(0, [&] { proxy->stopListening(); });
  for (unsigned i = 0; i < loops.size(); ++i) loops.run(i, [&] { proxy->stopLoop(i); });
  loops.stop();
}

}  // namespace
