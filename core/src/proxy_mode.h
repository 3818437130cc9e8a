// Proxy mode: an HTTP proxy (CONNECT and plain requests) and a SOCKS5 proxy on loopback;
// each connection goes through the node or directly, as the rules say.
#pragma once

#include "node_link.h"
#include "rules.h"
#include "settings.h"

#include <memory>
#include <unordered_map>

namespace plenvik::core {

class ProxyMode : public std::enable_shared_from_this<ProxyMode> {
 public:
  ProxyMode(asio::io_context& io, std::shared_ptr<NodeLink> link,
            std::shared_ptr<const Rules> rules, const CoreSettings& settings, bool ipv6);

  // On the loop thread: binds both listeners; false (with `error`) when one cannot be bound.
  bool start(std::string& error);
  // On the loop thread: closes the listeners and every connection.
  void stop();

 private:
  struct Upstream;
  net::Task<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool socks);
  net::Task<void> serveHttp(std::shared_ptr<asio::ip::tcp::socket> client);
  net::Task<void> serveSocks(std::shared_ptr<asio::ip::tcp::socket> client);
  net::Task<Upstream> connect(std::string host, std::uint16_t port);
  net::Task<void> carry(std::shared_ptr<asio::ip::tcp::socket> client, Upstream& up,
                        std::string initial);

  std::uint64_t track(const std::shared_ptr<asio::ip::tcp::socket>& s);
  void untrack(std::uint64_t id) { open_.erase(id); }

  asio::io_context& io_;
  std::shared_ptr<NodeLink> link_;
  std::shared_ptr<const Rules> rules_;
  CoreSettings settings_;
  bool ipv6_;
  bool stopped_ = false;
  std::shared_ptr<asio::ip::tcp::acceptor> http_, socks_;
  std::unordered_map<std::uint64_t, std::weak_ptr<asio::ip::tcp::socket>> open_;
  std::uint64_t nextId_ = 1;
};

}  // namespace plenvik::core
