// Tunnel mode: a TUN device whose routes take the traffic the rules send through the node,
// the system DNS pointed at the core's resolver, and that resolver, which resolves each name
// through the tunnel or directly and routes the addresses it hands out the same way.
//
// The device is read and written on a thread of its own (net::TunIo), with checksum and
// segmentation offload where the kernel has it; each packet flow keeps to the node session of
// one loop (FlowPlaces), so that its packets stay in order.
#pragma once

#include "flow_places.h"
#include "netlink.h"
#include "network_tool.h"
#include "node_link.h"
#include "route_journal.h"
#include "rules.h"
#include "settings.h"

#include "../proto/loops.h"
#include "../proto/tun_io.h"

#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace plenvik::core {

class TunnelMode : public std::enable_shared_from_this<TunnelMode> {
 public:
  using OnLoop = std::function<void(std::function<void()>)>;

  TunnelMode(net::LoopPool& loops, std::shared_ptr<const Rules> rules, const CoreSettings& settings,
             const ParsedOptions& options, std::string routeJournal = {});
  ~TunnelMode();

  // On the calling thread: the device, its addresses and routes; `links` (one per loop, not
  // started yet) learn what the device takes and get the packet hooks. Then `onLoop` starts
  // the packet pump and the resolver, and the system DNS is switched over. False when the
  // device could not be made (nothing is left behind then).
  bool setUp(const std::vector<std::shared_ptr<NodeLink>>& links, const OnLoop& onLoop,
             std::string& error);
  // Undoes everything setUp did, in reverse.
  void tearDown(const OnLoop& onLoop);

  // The node's address as the core connects to it (resolved when it was a name).
  const std::string& nodeAddress() const { return nodeAddress_; }

 private:
  void startOnLoop();
  void stopOnLoop();
  // On the TUN thread: each packet to its flow's loop.
  void fromDevice(std::vector<net::Slice>& packets);
  // On loop i: the packets given to it, to its node session.
  void drain(unsigned i);
  void fromNode(net::Slice packet);
  net::Task<void> resolverLoop();
  net::Task<void> answer(std::vector<std::uint8_t> query, asio::ip::udp::endpoint from);
  net::Task<std::vector<std::uint8_t>> resolveThroughNode(std::vector<std::uint8_t> query);
  // Asks the servers in turn over UDP from a socket bound to the device `ifindex` (the direct
  // path or the tunnel), so that the same server address can be asked either way.
  net::Task<std::vector<std::uint8_t>> resolveUdp(std::vector<std::string> servers,
                                                  std::vector<std::uint8_t> query, int ifindex);
  void routeAnswer(Route nameRoute, const std::vector<asio::ip::address>& addresses);
  bool addRoute(const RouteSpec& r);

  net::LoopPool& loops_;
  asio::io_context& io_;  // loop 0
  std::vector<std::shared_ptr<NodeLink>> links_;
  std::shared_ptr<const Rules> rules_;
  CoreSettings settings_;
  ParsedOptions options_;
  std::string nodeAddress_;

  Netlink netlink_;
  int tunFd_ = -1;
  int tunIndex_ = 0;
  bool vnetHeader_ = false;
  unsigned offload_ = 0;
  std::optional<RouteInfo> direct_, direct6_;
  std::vector<std::string> directResolvers_;
  std::mutex routesMutex_;
  std::vector<RouteSpec> added_;
  std::set<std::string> hostRoutes_;
  RouteJournal journal_;
  bool hostRouteCapLogged_ = false;

  NetworkTool tool_;
  std::vector<std::pair<std::string, std::vector<std::string>>> savedDns_;

  // The packet pump: the device's thread, and each loop's packets waiting for it.
  std::unique_ptr<net::TunIo> tunIo_;
  struct Outbox {
    std::mutex mutex;
    std::vector<net::Slice> packets;
    std::size_t bytes = 0;
    bool posted = false;
  };
  std::vector<std::unique_ptr<Outbox>> outboxes_;
  std::vector<std::vector<net::Slice>> sorting_;  // TUN thread only
  std::unique_ptr<FlowPlaces> places_;            // TUN thread only
  std::atomic<bool> pumping_{false};
  std::atomic<std::uint64_t> dropped_{0};

  // Loop 0 state.
  std::unique_ptr<asio::ip::udp::socket> dns_;
  struct PendingDns {
    explicit PendingDns(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::vector<std::uint8_t> answer;
  };
  std::map<std::uint32_t, std::shared_ptr<PendingDns>> pending_;
  std::uint32_t nextQuery_ = 1;
  bool running_ = false;
};

}  // namespace plenvik::core
