// The node server: on one TLS port it answers the node probe (GET /system/state) and serves
// tunnel sessions of the node protocol (docs/core.md): tokens checked against a token file,
// failed attempts rate limited per source, each session's bytes rate limited, streams
// connected out, packets forwarded through a TUN device with NAT.
//
// Sessions are spread over several loops (the one it was started with and `threads - 1` of
// its own); the sessions of one client's group share one tunnel address, and the TUN device
// is read and written on a thread of its own.
#pragma once

#include "../../core/proto/addr.h"
#include "../../core/proto/loops.h"
#include "../../core/proto/mux.h"
#include "../../core/proto/tun_io.h"
#include "dns_cache.h"

#include <asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace plenvik::hive {

struct HiveConfig {
  std::string listen = "0.0.0.0";
  std::uint16_t port = 8443;
  std::string host;  // the node's host name, "t" of the probe
  std::string certPem, keyPem;
  std::string tokensFile;  // one token per line, or "uid token"; "#" starts a comment
  std::string probeFile;   // read at every probe: {"answer": {...}, "hold_ms": N, "close": bool}
  std::string dns = "127.0.0.53";  // resolver for sessions that name none
  std::string tun;                 // TUN device for tunnel sessions; empty: no tunnel sessions
  std::string pool = "100.64.0.0/16";
  std::string pool6 = "fd64:6470:1::/64";
  bool nat = true;                // masquerade the pool's traffic leaving the node (nftables)
  bool offload = true;            // checksum and segmentation offload on the TUN device
  bool datagrams = true;          // tunnel sessions may carry their packets over UDP
  std::uint64_t uploadLimit = 0;  // bytes per second per session, 0: none
  std::uint64_t downloadLimit = 0;
  std::uint32_t maxWindow = net::kDefaultMaxWindow;  // how far a stream's window grows
  unsigned threads = 1;        // loops that serve sessions (the caller's and threads - 1 more)
  int maxFailures = 5;         // failed hellos per source within a minute before it is refused
  bool allowLoopback = false;  // streams may reach the node's own loopback (tests only)
  // What the probe reports.
  std::string tlsMode = "31", dnsProtocol = "tls", linkupLimit = "6400", linkdownLimit = "0",
              version = "1.0.0";
  bool ip6 = false;
};

class Hive : public std::enable_shared_from_this<Hive> {
 public:
  Hive(asio::io_context& io, HiveConfig config);
  ~Hive();
  // Binds the port and sets up the tunnel device (when configured); false with `error`.
  bool start(std::string& error);
  // On the caller's loop: stops listening, the other loops and the tunnel device.
  void stop();
  std::uint16_t port() const { return port_; }

  // The probe's answer body for a request target, for the tests; `overrides` (an object) lays
  // its members over the answer's.
  std::string probeAnswer(const std::string& target, std::chrono::milliseconds delay,
                          const nlohmann::json& overrides = nlohmann::json()) const;

 private:
  struct Session;
  struct Group;
  struct LoopShare;
  struct StreamLoad;
  using Address = std::array<std::uint8_t, 16>;

  net::Task<void> acceptLoop();
  net::Task<void> serve(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> socket,
                        std::shared_ptr<LoopShare> share);
  net::Task<void> serveProbe(asio::io_context& io, net::TlsChannel& tls, std::string head);
  net::Task<void> serveSession(asio::io_context& io, std::unique_ptr<net::TlsChannel> tls,
                               std::string peer, std::shared_ptr<LoopShare> share);
  // On the session's loop `io` (loops_[sessionLoop]): resolves and connects the target,
  // relays the first bytes, and moves a stream that carries more to another loop.
  net::Task<void> openStream(asio::io_context& io, std::size_t sessionLoop,
                             std::shared_ptr<net::MuxStream> stream, std::string target, bool ipv6,
                             std::string dns);
  // Bytes a stream carries on its session's loop before its target connection moves.
  static constexpr std::size_t kHandOverBytes = 1 << 20;
  // How long a tunnel flow's session is remembered without a packet from the client, and for
  // how many flows of one client at most.
  static constexpr std::chrono::seconds kFlowIdle{30};
  static constexpr std::size_t kMaxFollowed = std::size_t(1) << 16;
  // Answers beyond this many bytes go through the session half way round the client's group
  // from the one the flow's packets come through: a long transfer then has its two directions
  // on two sessions (and loops) on each side, which carries more than one, and a few long
  // transfers at once have a session each way apiece.
  static constexpr std::uint64_t kFollowBytes = 1 << 20;
  // A name's addresses, asked of the session's DNS server (never the machine's own resolver).
  net::Task<std::vector<asio::ip::address>> lookup(asio::io_context& io, std::string host,
                                                   std::string dns, bool ipv6);
  // One DNS exchange with `server`, answered from the cache while the answer's TTL lasts.
  net::Task<std::vector<std::uint8_t>> query(asio::io_context& io, std::string server,
                                             std::vector<std::uint8_t> message);
  net::Task<void> answerDns(asio::io_context& io, std::weak_ptr<net::Mux> mux, std::uint32_t id,
                            std::vector<std::uint8_t> query, std::string server);
  // The group of a tunnel session (joined, or made with the next free pool address); null
  // when the pool is exhausted.
  std::shared_ptr<Group> joinGroup(const std::string& key, bool ipv6);
  void leaveGroup(const std::shared_ptr<Group>& group, const std::shared_ptr<Session>& session);
  // On the TUN thread: each packet to the session of its client that carries its flow.
  void fromDevice(std::vector<net::Slice>& packets);
  void fromClient(const std::shared_ptr<Session>& session, net::Slice packet);
  bool tokenAccepted(const std::string& uid, const std::string& token);
  nlohmann::json readProbeFile() const;
  bool rateLimited(const std::string& peer);
  void noteFailure(const std::string& peer);
  bool setUpTun(std::string& error);
  void tearDownTun();
  std::size_t leastLoaded() const;
  // The loop a long stream of a session on loops_[session] moves its target connection to.
  std::size_t relayLoopFor(std::size_t session) const;

  asio::io_context& io_;
  HiveConfig config_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  net::LoopPool extraLoops_;
  std::vector<asio::io_context*> loops_;
  std::unique_ptr<std::atomic<int>[]> loopSessions_;
  std::unique_ptr<std::atomic<int>[]> loopStreams_;  // long streams per loop (StreamLoad)
  std::mutex failuresMutex_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
  DnsCache dnsCache_;
  std::atomic<std::uint16_t> nextQueryId_{1};

  // Tunnel sessions: each group's pool address, and the group by that address.
  int tunFd_ = -1;
  bool vnetHeader_ = false;
  unsigned offload_ = 0;
  std::unique_ptr<net::TunIo> tunIo_;
  std::optional<net::Cidr> pool4_, pool6_;
  std::mutex groupsMutex_;
  std::uint32_t nextHost_ = 2;
  std::map<Address, std::weak_ptr<Group>> byAddress_;
  std::unordered_map<std::string, std::weak_ptr<Group>> groups_;
  std::uint64_t nextLoneGroup_ = 0;
  bool natInstalled_ = false;
};

}  // namespace plenvik::hive
