// The core's local proxies as any program of the machine can reach them: the first byte picks
// the HTTP (even) or the SOCKS5 (odd) proxy, the rest is what the client sends before it closes
// its side. Nothing leaves the machine: every request is routed to the node, and there is no
// node session, so each ends with the proxy's refusal.

#include "core/proto/loops.h"
#include "core/src/proxy_mode.h"
#include "core/src/rules.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

using namespace plenvik;

struct Proxies {
  net::LoopPool loops;
  std::shared_ptr<core::ProxyMode> proxy;
  core::CoreSettings settings;

  Proxies() {
    settings.proxyAddress = "127.0.0.1";
    settings.httpPort = freePort();
    settings.socksPort = freePort();
    settings.headTimeoutMs = 50;
    settings.connectWaitMs = 0;
    loops.start(1);
    std::vector<std::shared_ptr<core::NodeLink>> links{
        std::make_shared<core::NodeLink>(loops.at(0), core::NodeConfig{})};
    auto rules = std::make_shared<const core::Rules>(core::Rules::Input{});  // all to the node
    proxy = std::make_shared<core::ProxyMode>(loops, links, rules, settings, true);
    std::string error;
    bool started = false;
    loops.run(0, [&] { started = proxy->start(error); });
    if (!started) std::abort();
  }
  static std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Proxies* proxies = new Proxies;  // one pair of proxies for the whole run
  if (size == 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(data[0] % 2 ? proxies->settings.socksPort : proxies->settings.httpPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (size > 1) (void)!::send(fd, data + 1, size - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::read(fd, sink, sizeof sink) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
