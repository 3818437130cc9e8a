// The node server: on one TLS port it answers the node probe (GET /system/state) and serves
// tunnel sessions of the node protocol (docs/core.md): tokens checked against a token file,
// failed attempts rate limited per source, each session's bytes rate limited, streams
// connected out, packets forwarded through a TUN device with NAT.
#pragma once

#include "../../core/proto/addr.h"
#include "../../core/proto/mux.h"

#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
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
  std::uint64_t uploadLimit = 0;  // bytes per second per session, 0: none
  std::uint64_t downloadLimit = 0;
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
  void stop();
  std::uint16_t port() const { return port_; }

  // The probe's answer body for a request target, for the tests; `overrides` (an object) lays
  // its members over the answer's.
  std::string probeAnswer(const std::string& target, std::chrono::milliseconds delay,
                          const nlohmann::json& overrides = nlohmann::json()) const;

 private:
  struct Session;
  net::Task<void> acceptLoop();
  net::Task<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket);
  net::Task<void> serveProbe(net::Tls& tls, std::string head);
  net::Task<void> serveSession(std::unique_ptr<net::Tls> tls, std::string peer);
  net::Task<void> openStream(std::shared_ptr<net::MuxStream> stream, std::string target, bool ipv6,
                             std::string dns);
  // A name's addresses, asked of the session's DNS server (never the machine's own resolver).
  net::Task<std::vector<asio::ip::address>> lookup(std::string host, std::string dns, bool ipv6);
  net::Task<std::vector<std::uint8_t>> query(std::string server, std::vector<std::uint8_t> message);
  net::Task<void> answerDns(std::weak_ptr<net::Mux> mux, std::uint32_t id,
                            std::vector<std::uint8_t> query, std::string server);
  net::Task<void> pumpFromTun();
  bool tokenAccepted(const std::string& uid, const std::string& token);
  nlohmann::json readProbeFile() const;
  bool rateLimited(const std::string& peer);
  void noteFailure(const std::string& peer);
  bool setUpTun(std::string& error);
  void tearDownTun();

  asio::io_context& io_;
  HiveConfig config_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;

  // Tunnel sessions: the pool address given to each, and the session by that address.
  std::unique_ptr<asio::posix::stream_descriptor> tunDevice_;
  std::optional<net::Cidr> pool4_, pool6_;
  std::uint32_t nextHost_ = 2;
  std::map<std::array<std::uint8_t, 16>, std::weak_ptr<Session>> byAddress_;
  bool natInstalled_ = false;
};

}  // namespace plenvik::hive
