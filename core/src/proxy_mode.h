// Proxy mode: an HTTP proxy (CONNECT and plain requests) and a SOCKS5 proxy on loopback;
// each connection goes through the node or directly, as the rules say. The first loop listens
// on both ports and serves a connection itself, through its own node session, unless another
// loop has fewer connections: then that one serves it.
#pragma once

#include "node_link.h"
#include "rules.h"
#include "settings.h"

#include "../proto/loops.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

namespace plenvik::core {

class ProxyMode : public std::enable_shared_from_this<ProxyMode> {
 public:
  // One link per loop of `loops`.
  ProxyMode(net::LoopPool& loops, std::vector<std::shared_ptr<NodeLink>> links,
            std::shared_ptr<const Rules> rules, const CoreSettings& settings, bool ipv6);

  // On loop 0: binds both listeners of every loop; false (with `error`) when one cannot be
  // bound (also when another program listens on a port).
  bool start(std::string& error);
  // No new connections from now on.
  void stopListening();
  // On loop i: closes that loop's listeners and every connection of that loop.
  void stopLoop(unsigned i);

 private:
  struct Upstream;
  // A loop's share: its link and the connections it serves.
  struct Shard {
    asio::io_context* io = nullptr;
    std::shared_ptr<NodeLink> link;
    std::shared_ptr<asio::ip::tcp::acceptor> http, socks;
    std::unordered_map<std::uint64_t, std::weak_ptr<asio::ip::tcp::socket>> open;
    std::uint64_t nextId = 1;
    std::atomic<int> connections{0};
    bool stopped = false;
  };

  net::Task<void> acceptLoop(Shard& shard, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                             bool socks);
  std::shared_ptr<asio::steady_timer> headDeadline(Shard& shard,
                                                   std::shared_ptr<asio::ip::tcp::socket> client);
  net::Task<void> serve(Shard& shard, std::shared_ptr<asio::ip::tcp::socket> client, bool socks);
  net::Task<void> serveHttp(Shard& shard, std::shared_ptr<asio::ip::tcp::socket> client);
  net::Task<void> serveSocks(Shard& shard, std::shared_ptr<asio::ip::tcp::socket> client);
  net::Task<Upstream> connect(Shard& shard, std::string host, std::uint16_t port);
  net::Task<void> carry(Shard& shard, std::shared_ptr<asio::ip::tcp::socket> client, Upstream& up,
                        std::string initial);
  // The loop that serves a connection `accepting` accepted: itself while no loop has fewer.
  Shard& servingLoop(Shard& accepting);

  static std::uint64_t track(Shard& shard, const std::shared_ptr<asio::ip::tcp::socket>& s);
  static void untrack(Shard& shard, std::uint64_t id) { shard.open.erase(id); }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::shared_ptr<const Rules> rules_;
  CoreSettings settings_;
  bool ipv6_;
  std::atomic<bool> stopped_{false};
};

}  // namespace plenvik::core
