/*
 * Runs the server end of the tunnel: it accepts TLS connections, spreads them over event loops and
 * serves each as a single HTTP state probe or as a multiplexed session. After a hello with a
 * token, a session carries TCP streams, DNS queries and, with a tunnel device, IP packets. Client
 * packets leave with their group's pool address, and that address leads the answers back to the
 * group and one of its sessions. Loops share groups and counters, so groupsMutex_ is taken before
 * a group's own mutex. The object must be owned by a shared_ptr before start, since its coroutines
 * keep it alive.
 */
#include "hive.h"

#include "../../core/proto/dns.h"
#include "../../core/proto/log.h"
#include "../../core/proto/offload.h"
#include "../../core/proto/process.h"
#include "packet.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace plenvik::hive {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using net::Task;
using net::useTuple;

// A loop's count of connections, held by each connection and the session it becomes.
struct Hive::LoopShare {
  // Relaxed order is enough, here and in StreamLoad: the counts guide the choice of a loop and no
  // other data is published through them.
  explicit LoopShare(std::atomic<int>& c) : count(c) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  ~LoopShare() { count.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<int>& count;
};

// A long stream's count on its session's loop and its relay's, while the stream lasts.
struct Hive::StreamLoad {
  StreamLoad(std::atomic<int>& a, std::atomic<int>& b) : session(a), relay(b) {
    session.fetch_add(1, std::memory_order_relaxed);
    relay.fetch_add(1, std::memory_order_relaxed);
  }
  ~StreamLoad() {
    session.fetch_sub(1, std::memory_order_relaxed);
    relay.fetch_sub(1, std::memory_order_relaxed);
  }
  std::atomic<int>& session;
  std::atomic<int>& relay;
};

// One client's tunnel address, shared by the sessions it opened with the same group.
struct Hive::Group {
  // Set by joinGroup before the group is shared and not changed later, so they are read without
  // the mutex. An IPv4 address fills the first four bytes and leaves the rest zero, the form in
  // which byAddress_ is keyed.
  Address given4{}, given6{};  // pool addresses
  bool has4 = false, has6 = false;
  std::mutex mutex;            // the rest
  Address inner4{}, inner6{};  // the client's own tunnel addresses, as last seen
  // Weak, because each packet session holds its group: the group lives as long as its sessions do,
  // and the hive's maps hold it weakly too.
  std::vector<std::weak_ptr<Session>> sessions;
  // The session each flow's packets from the client last came through (by the flow's far
  // end, net::farEndHash), so that its answers go back through the same one: the client puts
  // new flows on sessions whose loops are awake, and the answers then find this side's loop of
  // that session awake too. Forgotten after kFlowIdle without a packet from the client.
  struct Follow {
    std::weak_ptr<Session> session;
    std::chrono::steady_clock::time_point seen;
    // Not reset when the client's packets change session, so a flow that has passed kFollowBytes
    // stays past it until it is forgotten.
    std::uint64_t answered = 0;  // bytes sent back through it
  };
  std::unordered_map<std::uint32_t, Follow> follow;
  std::chrono::steady_clock::time_point nextSweep{};
};

struct Hive::Session {
  // Weak, because the mux's handlers hold the session; a strong pointer here would keep both alive
  // for good.
  std::weak_ptr<net::Mux> mux;
  asio::any_io_executor executor;
  std::shared_ptr<Group> group;
  // Packets from the device for this session, waiting for its loop.
  std::mutex mutex;
  std::vector<net::Slice> packets;
  std::size_t bytes = 0;
  // True while a drain of `packets` is waiting on the loop, so that a burst of packets posts one
  // drain and not one each.
  bool posted = false;
};

namespace {

// "%2F" becomes "/". A percent sign without two hex digits behind it, as in "%zz" or a final "%4",
// stays as it is, so stoi is given nothing it could throw on.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool blockedTarget(const asio::ip::address& raw, bool allowLoopback) {
  const auto a = net::unmapped(raw);
  if (a.is_unspecified() || a.is_multicast()) return true;
  if (!allowLoopback && a.is_loopback()) return true;
  return false;
}

// The session half way round `list` from `from` (itself when the list has one), or null
// when `from` is no longer in it.
template <class Session>
std::shared_ptr<Session> halfWayRound(const std::vector<std::weak_ptr<Session>>& list,
                                      const std::shared_ptr<Session>& from) {
  // Neither pointer ordering before the other means the same owner, a test that works without
  // locking and for expired entries too. In a list of four, index 3 leads to (3 + 2) % 4 = 1. The
  // result is also null when the session found there has ended.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].owner_before(from) && !from.owner_before(list[i]))
      return list[(i + list.size() / 2) % list.size()].lock();
  return nullptr;
}

// Runs nft with a ruleset on its standard input.
bool nft(const std::string& rules) {
  net::ProgramOptions o;
  o.input = rules;
  // The first executable found decides the result; the next path is not tried when its run fails.
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (access(path, X_OK) != 0) continue;
    const auto r = net::runProgram(path, {"-f", "-"}, o);
    if (r.exitCode != 0) net::log("nft: ", r.output);
    return r.exitCode == 0;
  }
  net::log("nft is not installed");
  return false;
}

std::string cipherName(net::TlsChannel& tls) {
  const SSL_CIPHER* c = tls.native() ? SSL_get_current_cipher(tls.native()) : nullptr;
  return c ? SSL_CIPHER_get_name(c) : "no cipher";
}

bool writeProc(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
  return bool(out);
}

}  // namespace

Hive::Hive(asio::io_context& io, HiveConfig config)
    : io_(io), config_(std::move(config)), tls_(asio::ssl::context::tls_server), acceptor_(io) {}

Hive::~Hive() { tearDownTun(); }

bool Hive::start(std::string& error) {
  asio::error_code ec;
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  tls_.use_certificate_chain(asio::buffer(config_.certPem), ec);
  if (!ec) tls_.use_private_key(asio::buffer(config_.keyPem), asio::ssl::context::pem, ec);
  if (ec) {
    error = "certificate or key not usable: " + ec.message();
    return false;
  }
  const tcp::endpoint ep(asio::ip::make_address(config_.listen, ec), config_.port);
  if (ec) {
    error = "listen address " + config_.listen + " is not an address";
    return false;
  }
  // Each step runs only if those before it succeeded, so `ec` still holds the first failure for
  // the message.
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted node bind while connections of the previous run are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(1024, ec);
  if (ec) {
    error = "cannot listen on " + config_.listen + ":" + std::to_string(config_.port) + ": " +
            ec.message();
    return false;
  }
  // Read back from the socket, because with a configured port of 0 the system picks one.
  port_ = acceptor_.local_endpoint().port();
  if (!config_.tun.empty() && !setUpTun(error)) return false;
  // The caller's loop is index 0 and counts as one of the threads: a setting of 4 starts three
  // more. The list must be complete before the counters are sized by it and before the first
  // accept, and it keeps its order, since loops and counters share an index.
  loops_ = {&io_};
  if (config_.threads > 1) {
    extraLoops_.start(config_.threads - 1);
    for (unsigned i = 0; i < extraLoops_.size(); ++i) loops_.push_back(&extraLoops_.at(i));
  }
  loopSessions_ = std::make_unique<std::atomic<int>[]>(loops_.size());
  loopStreams_ = std::make_unique<std::atomic<int>[]>(loops_.size());
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  net::log("node ", config_.host, " listening on ", config_.listen, ":", port_,
           tunIo_ ? " with tunnel device " + config_.tun +
                        (offload_ ? " (offload on)" : " (offload off)")
                  : std::string(" (streams only)"),
           ", ", loops_.size(), " loops");
  return true;
}

void Hive::stop() {
  // Set before the acceptor closes, so that acceptLoop, woken by the aborted accept, sees it and
  // ends.
  stopped_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  tearDownTun();
  extraLoops_.stop();
}

bool Hive::setUpTun(std::string& error) {
  pool4_ = net::parseCidr(config_.pool);
  pool6_ = net::parseCidr(config_.pool6);
  // A /30 is the smallest that works: network, node, one client and broadcast.
  if (!pool4_ || !pool4_->base.is_v4() || pool4_->prefix > 30) {
    error = "pool " + config_.pool + " is not an IPv4 block of at least four addresses";
    return false;
  }
  tunFd_ = net::openTunDevice(config_.tun, config_.offload, vnetHeader_, offload_, error);
  if (tunFd_ < 0) return false;
  // The device's own address is the pool's first; the route to the whole pool goes with it.
  auto first = pool4_->base.to_v4().to_bytes();
  first[3] = std::uint8_t(first[3] + 1);
  const std::string ownAddress =
      asio::ip::address_v4(first).to_string() + "/" + std::to_string(pool4_->prefix);
  std::vector<std::vector<std::string>> steps = {
      {"addr", "add", ownAddress, "dev", config_.tun},
      {"link", "set", config_.tun, "up", "mtu", "1400"},
  };
  if (pool6_) {
    auto first6 = pool6_->base.to_v6().to_bytes();
    first6[15] = std::uint8_t(first6[15] + 1);
    // "nodad" makes the address usable at once, without waiting for duplicate address detection.
    steps.push_back(
        {"-6", "addr", "add",
         asio::ip::address_v6(first6).to_string() + "/" + std::to_string(pool6_->prefix), "dev",
         config_.tun, "nodad"});
  }
  for (const auto& args : steps) {
    const auto r = net::runProgram("/usr/sbin/ip", args);
    // A failing IPv6 step is passed over, so a machine without IPv6 still gets its IPv4 tunnel.
    if (r.exitCode != 0 && !(args[0] == "-6")) {
      error = "ip " + args[0] + " " + args[1] + ": " + r.output;
      return false;
    }
  }
  if (config_.nat) {
    // Without forwarding the kernel would not route packets between the tunnel device and the
    // outside.
    writeProc("/proc/sys/net/ipv4/ip_forward", "1");
    writeProc("/proc/sys/net/ipv6/conf/all/forwarding", "1");
    // Tunnel clients reach the internet, never the node's own services.
    const std::string input = " chain input {\n  type filter hook input priority 0;\n  iifname \"" +
                              config_.tun + "\" drop\n }\n";
    // Masquerading applies to pool sources that leave by another interface; traffic that goes back
    // out through the tunnel device keeps its pool addresses.
    std::string rules =
        "table ip plenvik_hive {\n chain post {\n  type nat hook postrouting priority 100;\n  ip "
        "saddr " +
        pool4_->text() + " oifname != \"" + config_.tun + "\" masquerade\n }\n" + input + "}\n";
    if (pool6_)
      rules +=
          "table ip6 plenvik_hive {\n chain post {\n  type nat hook postrouting priority 100;\n  "
          "ip6 saddr " +
          pool6_->text() + " oifname != \"" + config_.tun + "\" masquerade\n }\n" + input + "}\n";
    natInstalled_ = nft(rules);
    if (!natInstalled_) net::log("NAT is not installed: tunnel traffic leaves with pool addresses");
  }
  tunIo_ = std::make_unique<net::TunIo>(tunFd_, vnetHeader_);
  // Last, because fromDevice can be called from here on. The callback holds a plain `this`, so the
  // reader has to be stopped before the hive goes, which tearDownTun does.
  tunIo_->start([this](std::vector<net::Slice>& packets) { fromDevice(packets); });
  return true;
}

void Hive::tearDownTun() {
  // The reader stops before its descriptor is closed below. The flag and the descriptor are then
  // cleared, so that a second run, from the destructor after stop(), does not delete the tables
  // again or close a number that has been given to another file.
  if (tunIo_) tunIo_->stop();
  if (natInstalled_) {
    nft("delete table ip plenvik_hive\n");
    if (pool6_) nft("delete table ip6 plenvik_hive\n");
    natInstalled_ = false;
  }
  if (tunFd_ >= 0) {
    ::close(tunFd_);
    tunFd_ = -1;
  }
}

// Of equals the lowest index wins: counts of 3, 1, 1 give loop 1.
std::size_t Hive::leastLoaded() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < loops_.size(); ++i)
    if (loopSessions_[i].load(std::memory_order_relaxed) <
        loopSessions_[best].load(std::memory_order_relaxed))
      best = i;
  return best;
}

Task<void> Hive::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    // A connection belongs to its loop from the accept on, and counts for it while it (or
    // the session it becomes) lives.
    const std::size_t index = leastLoaded();
    // The acceptor runs on io_, but the socket is made on the chosen loop, so its later work
    // completes there. The choice is made before the wait for a connection, from the counts at
    // that moment.
    asio::io_context& io = *loops_[index];
    auto socket = std::make_shared<tcp::socket>(io);
    auto [ec] = co_await acceptor_.async_accept(*socket, useTuple);
    if (ec) {
      if (stopped_ || ec == asio::error::operation_aborted) break;
      // An error of a single accept does not end the loop.
      continue;
    }
    // Counted before the next round picks a loop, so that connections arriving in a burst spread
    // out.
    auto share = std::make_shared<LoopShare>(loopSessions_[index]);
    asio::co_spawn(io, serve(io, socket, share), asio::detached);
  }
}

bool Hive::rateLimited(const std::string& peer) {
  std::lock_guard lock(failuresMutex_);
  // The times are in order with the oldest in front, so dropping can stop at the first one younger
  // than a minute. With maxFailures at 5, five failures within the last minute refuse the peer.
  auto& times = failures_[peer];
  const auto now = std::chrono::steady_clock::now();
  while (!times.empty() && now - times.front() > std::chrono::minutes{1}) times.pop_front();
  return int(times.size()) >= config_.maxFailures;
}

// serveSession calls this for a wrong token and not for a refusal by the limit, so a waiting peer
// does not prolong its wait by trying again.
void Hive::noteFailure(const std::string& peer) {
  std::lock_guard lock(failuresMutex_);
  failures_[peer].push_back(std::chrono::steady_clock::now());
}

bool Hive::tokenAccepted(const std::string& uid, const std::string& token) {
  if (token.empty() || config_.tokensFile.empty()) return false;
  // A line holds the token itself or "sha256:" and the hex digest of the token (so that the
  // file need not hold a working token).
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string digest = "sha256:";
  for (unsigned char c : md) {
    // The byte 0xA7 gives "a7". The digits are lower case and compared byte by byte, so the file
    // must hold them in lower case.
    digest.push_back(hex[c >> 4]);
    digest.push_back(hex[c & 15]);
  }
  std::ifstream in(
      config_.tokensFile);  // read at every hello, so that a revoked token is refused at once
  std::string line;
  bool accepted = false;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string a, b;
    fields >> a >> b;
    if (a.empty()) continue;
    // A line with one field is a token for any user; with two, the first is the user it belongs
    // to. Text from "#" on is a remark.
    const std::string& want = b.empty() ? a : b;
    if (!b.empty() && a != uid) continue;
    const std::string& given = want.rfind("sha256:", 0) == 0 ? digest : token;
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It needs equal lengths, hence
    // the test before it.
    if (want.size() == given.size() && CRYPTO_memcmp(want.data(), given.data(), given.size()) == 0)
      accepted = true;
  }
  return accepted;
}

Task<void> Hive::serve(asio::io_context& io, std::shared_ptr<tcp::socket> socket,
                       std::shared_ptr<LoopShare> share) {
  auto self = shared_from_this();
  asio::error_code ec;
  // Taken now, because the socket is moved into the TLS channel below.
  const auto remote = socket->remote_endpoint(ec);
  const std::string peer = ec ? std::string("?") : net::unmapped(remote.address()).to_string();
  socket->set_option(tcp::no_delay(true), ec);
  auto tls =
      std::make_unique<net::TlsChannel>(std::move(*socket), tls_.native_handle(),
                                        net::TlsChannel::Role::Server, net::kernelTlsOffered());
  asio::steady_timer timer(io, std::chrono::seconds{10});
  // Whichever ends first cancels the other. Index 0 means the handshake ended before the ten
  // seconds did, and its error code then tells whether it succeeded. The later waits against the
  // timer follow the same pattern.
  auto shake = co_await (tls->handshake() || timer.async_wait(useTuple));
  if (shake.index() != 0 || std::get<0>(shake)) co_return;

  // These four bytes tell a session from a probe. They are gone from the channel, so a probe gets
  // them handed on as the start of its request.
  std::string first(4, '\0');
  timer.expires_after(std::chrono::seconds{10});
  auto got = co_await (tls->readExact(reinterpret_cast<std::uint8_t*>(first.data()), 4) ||
                       timer.async_wait(useTuple));
  if (got.index() != 0 || std::get<0>(got)) co_return;
  if (std::memcmp(first.data(), net::kMagic, 4) == 0) {
    co_await serveSession(io, std::move(tls), peer, share);
  } else {
    co_await serveProbe(io, *tls, first);
  }
}

std::string Hive::probeAnswer(const std::string& target, std::chrono::milliseconds delay,
                              const nlohmann::json& overrides) const {
  (void)target;
  nlohmann::ordered_json body{{"t", config_.host},
                              {"tls_mode", config_.tlsMode},
                              {"node_tree", {{config_.host, {{"version", config_.version}}}}},
                              {"hostname", config_.host},
                              {"dns_protocol", config_.dnsProtocol},
                              {"linkup_limit", config_.linkupLimit},
                              {"linkdown_limit", config_.linkdownLimit},
                              {"ip6", config_.ip6 ? "true" : "false"},
                              {"delay", std::to_string(delay.count())}};
  // Applied last, so an override replaces the node's own value of the same name, the delay
  // included, or adds a new one.
  if (overrides.is_object())
    for (auto it = overrides.begin(); it != overrides.end(); ++it) body[it.key()] = it.value();
  return body.dump();
}

Task<void> Hive::serveProbe(asio::io_context& io, net::TlsChannel& tls, std::string head) {
  asio::steady_timer timer(io, std::chrono::seconds{10});
  auto readHead = [&]() -> Task<bool> {
    std::uint8_t buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Checked before each read of up to 2048 bytes, so the head grows to 10240 bytes at most.
      if (head.size() > 8192) co_return false;
      auto [ec, n] = co_await tls.readSome(buf, sizeof buf);
      if (ec) co_return false;
      head.append(reinterpret_cast<const char*>(buf), n);
    }
    co_return true;
  };
  auto got = co_await (readHead() || timer.async_wait(useTuple));
  if (got.index() != 0 || !std::get<0>(got)) co_return;
  // The node's delay is the time it spends on the request once it has it, not the time the
  // client takes to send it.
  const auto received = std::chrono::steady_clock::now();
  const auto lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  std::string status = "404 Not Found";
  std::string body = "{}";
  const std::string prefix = "GET /system/state";
  // The character behind the prefix is checked so that "/system/stateful" gets the 404.
  if (requestLine.rfind(prefix, 0) == 0 &&
      (requestLine.size() == prefix.size() || requestLine[prefix.size()] == '?' ||
       requestLine[prefix.size()] == ' ')) {
    // Starts behind "GET " to find the space that ends the target.
    const auto sp = requestLine.find(' ', 4);
    const std::string target =
        percentDecode(requestLine.substr(4, sp == std::string::npos ? std::string::npos : sp - 4));
    const nlohmann::json probe = readProbeFile();
    // A true "close" ends the connection without an answer.
    if (const auto close = probe.find("close");
        close != probe.end() && close->is_boolean() && close->get<bool>()) {
      tls.close();
      co_return;
    }
    // The wait falls between `received` and the reading of the clock below, so the reported delay
    // includes it. The type is tested first because get() would throw on another one.
    if (const auto hold = probe.find("hold_ms");
        hold != probe.end() && hold->is_number_integer() && hold->get<long>() > 0) {
      timer.expires_after(std::chrono::milliseconds{hold->get<long>()});
      co_await timer.async_wait(useTuple);
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - received);
    status = "200 OK";
    body = probeAnswer(target, delay, probe.value("answer", nlohmann::json()));
  }
  const std::string answer =
      "HTTP/1.1 " + status +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  co_await tls.writeAll(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  // The node closes: its close_notify, then the connection, without waiting for the client's
  // close_notify (a client that reads until the node closes would otherwise wait on the node
  // while the node waits on it).
  co_await tls.shutdown();
}

nlohmann::json Hive::readProbeFile() const {
  if (config_.probeFile.empty()) return nlohmann::json::object();
  std::ifstream in(
      config_.probeFile);  // read at every probe, so that a changed file takes effect at once
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: a missing, empty or malformed file gives an empty object, and the
  // probe is answered with the node's own values.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::shared_ptr<Hive::Group> Hive::joinGroup(const std::string& key, bool ipv6) {
  std::lock_guard lock(groupsMutex_);
  // An empty key matches nothing, so a session without a group name gets an address to itself. A
  // group that is found keeps the addresses it has, whatever `ipv6` a later session asks for.
  if (!key.empty())
    if (const auto it = groups_.find(key); it != groups_.end())
      if (auto g = it->second.lock()) return g;
  auto group = std::make_shared<Group>();
  // The next free pool address (the first two are the network and the node).
  const std::uint32_t size = pool4_->prefix >= 32 ? 1u : (1u << (32 - pool4_->prefix));
  const std::uint32_t base = pool4_->base.to_v4().to_uint();
  for (std::uint32_t tries = 0; tries < size && !group->has4; ++tries) {
    const std::uint32_t host = nextHost_;
    // Wraps after size - 2: in a /24, 254 is followed by 2, passing over 255, 0 and 1. Going on
    // from the last address, rather than taking the lowest free one, leaves a freed address unused
    // for longer.
    nextHost_ = nextHost_ + 1 >= size - 1 ? 2 : nextHost_ + 1;
    Address address{};
    const auto bytes = asio::ip::address_v4(base + host).to_bytes();
    std::memcpy(address.data(), bytes.data(), 4);
    const auto it = byAddress_.find(address);
    // An expired entry belongs to a group whose sessions have all gone, so its address is free
    // again.
    if (it != byAddress_.end() && !it->second.expired()) continue;
    group->given4 = address;
    group->has4 = true;
    if (pool6_ && ipv6) {
      // The host number goes into the last four bytes: host 5 in fd00::/64 gets fd00::5, next to
      // the pool's fifth IPv4 address.
      auto b6 = pool6_->base.to_v6().to_bytes();
      b6[12] = std::uint8_t(host >> 24);
      b6[13] = std::uint8_t(host >> 16);
      b6[14] = std::uint8_t(host >> 8);
      b6[15] = std::uint8_t(host);
      std::memcpy(group->given6.data(), b6.data(), 16);
      group->has6 = true;
    }
  }
  if (!group->has4) return nullptr;
  byAddress_[group->given4] = group;
  if (group->has6) byAddress_[group->given6] = group;
  // The key of a lone group is a newline and a number, shorter than the keys serveSession builds
  // on a 32-byte digest, so the two kinds cannot collide.
  groups_[key.empty() ? "\n" + std::to_string(nextLoneGroup_++) : key] = group;
  return group;
}

void Hive::leaveGroup(const std::shared_ptr<Group>& group,
                      const std::shared_ptr<Session>& session) {
  // groupsMutex_ first, then the group's, as in serveSession; the opposite order could deadlock.
  std::lock_guard lock(groupsMutex_);
  bool empty = false;
  {
    std::lock_guard glock(group->mutex);
    auto& list = group->sessions;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::weak_ptr<Session>& w) {
                                auto s = w.lock();
                                return !s || s == session;
                              }),
               list.end());
    empty = list.empty();
  }
  if (!empty) return;
  // The leaving session still holds the group, so its entries have not expired and are found by
  // comparison. Expired entries of other groups are cleared on the same pass.
  for (auto it = byAddress_.begin(); it != byAddress_.end();)
    it = it->second.lock() == group || it->second.expired() ? byAddress_.erase(it) : std::next(it);
  for (auto it = groups_.begin(); it != groups_.end();)
    it = it->second.lock() == group || it->second.expired() ? groups_.erase(it) : std::next(it);
}

void Hive::fromDevice(std::vector<net::Slice>& packets) {
  // Sessions to wake are collected and posted to after the whole batch is queued, so one drain
  // takes all of a session's packets.
  std::vector<std::shared_ptr<Session>> wake;
  for (auto& p : packets) {
    std::uint8_t* ip = p.data() + net::kVnetHeader;
    const std::size_t n = p.length - net::kVnetHeader;
    const auto a = readAddresses(ip, n);
    if (!a) continue;
    Address key{};
    std::memcpy(key.data(), a->destination.data(), a->version == 4 ? 4 : 16);
    std::shared_ptr<Group> group;
    {
      // Held for the lookup alone; the strong pointer keeps the group alive for the rest of the
      // packet's way.
      std::lock_guard lock(groupsMutex_);
      const auto it = byAddress_.find(key);
      if (it != byAddress_.end()) group = it->second.lock();
    }
    if (!group) continue;
    std::shared_ptr<Session> session;
    Address inner{};
    {
      // Each flow keeps to one of the client's sessions, and so to its order: the one its
      // packets from the client come through, after the first kFollowBytes the one half way
      // round the group from it, else one by its hash.
      const std::uint32_t far = net::farEndHash(ip, n, false);
      std::lock_guard lock(group->mutex);
      const auto& list = group->sessions;
      if (const auto it = group->follow.find(far); it != group->follow.end()) {
        it->second.answered += p.length;
        session = it->second.session.lock();
        if (session && it->second.answered > kFollowBytes) session = halfWayRound(list, session);
      }
      const std::uint32_t h = net::flowHash(ip, n);
      // Starts at the flow's own place and takes the next live session: hash 7 with three sessions
      // starts at index 1. It does nothing when a session was found above, and with an empty list
      // the modulo is not reached.
      for (std::size_t i = 0; i < list.size() && !session; ++i)
        session = list[(h + i) % list.size()].lock();
      inner = a->version == 4 ? group->inner4 : group->inner6;
    }
    if (!session) continue;
    // The client knows its own tunnel address, not the pool's, so the destination is put back to
    // the one last seen from it. The flag says that the transport checksum is still to be
    // completed, which the rewrite has to take into account.
    rewriteDestination(ip, n, inner, net::loadVnet(p.data()).needsCsum());
    bool post = false;
    {
      std::lock_guard lock(session->mutex);
      // Above the limit the packet is dropped, so a loop that falls behind does not pile up
      // memory. The test comes before the packet is added, so the queue can pass the limit by one
      // packet.
      if (session->bytes > net::Mux::kMaxQueuedPackets) continue;
      session->bytes += p.length;
      session->packets.push_back(std::move(p));
      post = !session->posted;
      session->posted = true;
    }
    if (post) wake.push_back(session);
  }
  for (auto& session : wake)
    asio::post(session->executor, [session] {
      std::vector<net::Slice> batch;
      {
        // Taking the packets and clearing `posted` happen under one lock: a packet queued
        // afterwards finds the flag down and posts a new drain, so none is left behind.
        std::lock_guard lock(session->mutex);
        batch.swap(session->packets);
        session->bytes = 0;
        session->posted = false;
      }
      // The session may have closed while the drain was waiting; its packets are then dropped.
      auto mux = session->mux.lock();
      if (!mux) return;
      net::Mux::Cork cork(*mux);
      for (auto& p : batch) mux->sendPacket(std::move(p));
    });
}

void Hive::fromClient(const std::shared_ptr<Session>& session, net::Slice p) {
  // 20 bytes is the shortest IPv4 header.
  if (!tunIo_ || p.length < net::kVnetHeader + 20) return;
  std::uint8_t* ip = p.data() + net::kVnetHeader;
  const std::size_t n = p.length - net::kVnetHeader;
  const auto a = readAddresses(ip, n);
  if (!a) return;
  Group& g = *session->group;
  const std::uint32_t far = net::farEndHash(ip, n, true);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g.mutex);
    if (a->version == 4) {
      g.inner4 = a->source;
    } else {
      // Without an IPv6 pool address the packet has no source to leave with.
      if (!g.has6) return;
      g.inner6 = a->source;
    }
    // At most once a second, so that the walk over all flows is not paid for with each packet.
    if (now >= g.nextSweep) {
      std::erase_if(g.follow, [&](const auto& f) { return now - f.second.seen > kFlowIdle; });
      g.nextSweep = now + std::chrono::seconds(1);
    }
    // A known flow moves to the session it came through just now and keeps its byte count. When
    // the table is full a new flow is not followed, and its answers go by hash.
    if (const auto it = g.follow.find(far); it != g.follow.end()) {
      it->second.session = session;
      it->second.seen = now;
    } else if (g.follow.size() < kMaxFollowed)
      g.follow.emplace(far, Group::Follow{session, now});
  }
  // This source is what brings the answers back: fromDevice looks the group up by it.
  rewriteSource(ip, n, a->version == 4 ? g.given4 : g.given6, net::loadVnet(p.data()).needsCsum());
  tunIo_->write(std::move(p));
}

Task<void> Hive::serveSession(asio::io_context& io, std::unique_ptr<net::TlsChannel> tls,
                              std::string peer, std::shared_ptr<LoopShare> share) {
  std::uint8_t len[4];
  std::string text;
  asio::steady_timer timer(io, std::chrono::seconds{10});
  auto readHello = [&]() -> Task<bool> {
    if (co_await tls->readExact(len, 4)) co_return false;
    const std::uint32_t n = net::getU32(len);
    // The length comes from the peer, so it is checked before that much memory is taken.
    if (n > net::kMaxHello) co_return false;
    text.resize(n);
    co_return !co_await tls->readExact(reinterpret_cast<std::uint8_t*>(text.data()), n);
  };
  auto got = co_await (readHello() || timer.async_wait(useTuple));
  if (got.index() != 0 || !std::get<0>(got)) co_return;

  net::HelloReply reply;
  reply.node = config_.host;
  reply.uploadLimit = config_.uploadLimit;
  reply.downloadLimit = config_.downloadLimit;
  const auto hello = net::Hello::fromJson(nlohmann::json::parse(text, nullptr, false));
  // The first check that fails names the error. The missing hello comes first because the later
  // checks read it, and the rate limit comes before the token, so that a limited peer's token is
  // not even tested.
  if (!hello)
    reply.error = "bad hello";
  else if (rateLimited(peer))
    reply.error = "rate limited";
  else if (!tokenAccepted(hello->uid, hello->token))
    reply.error = "invalid token";
  else if (hello->packets && !tunIo_)
    reply.error = "no tunnel here";

  auto session = std::make_shared<Session>();
  session->executor = io.get_executor();
  if (reply.error.empty() && hello->packets) {
    // The sessions of one group (of one user and token) share the group's address.
    std::string key;
    if (!hello->group.empty()) {
      // With the token and the user in the key, a group name chosen by another user does not lead
      // to the same address. The digest's fixed length keeps it apart from the fields behind it.
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(hello->token.data()), hello->token.size(), md);
      key.assign(reinterpret_cast<const char*>(md), sizeof md);
      key += "\n" + hello->uid + "\n" + hello->group;
    }
    session->group = joinGroup(key, hello->ipv6);
    if (!session->group) reply.error = "no address";
    reply.offload = offload_;
  }
  reply.ok = reply.error.empty();
  // Needs the client's wish and a channel that can do it. The reply that announces it still goes
  // out in the ordinary form; sealing starts once it is written.
  reply.sealed = reply.ok && hello->sealed && tls->canSeal();
  std::shared_ptr<net::DatagramPath> datagrams;
  if (reply.ok && session->group && hello->datagrams && config_.datagrams) {
    // A socket of the session's own, so that its datagrams arrive on the session's loop.
    datagrams = net::DatagramPath::forSession(io, *tls, false);
    if (datagrams) reply.datagramPort = datagrams->localPort();
  }
  const auto bytes = net::encodeReply(reply);
  const auto wec = co_await tls->writeAll(bytes.data(), bytes.size());
  if (!reply.ok) {
    if (hello && reply.error == "invalid token") noteFailure(peer);
    net::log("session refused from ", peer, ": ", reply.error);
    tls->close();
    co_return;
  }
  if (wec || (reply.sealed && !tls->startSealing())) {
    // The session has joined the group but is not in its list yet; this releases the address
    // unless other sessions of the group use it.
    if (session->group) leaveGroup(session->group, session);
    co_return;
  }
  net::log("session open from ", peer, " uid=", hello->uid,
           hello->packets ? " packets" : " streams",
           hello->packets ? (hello->offload && offload_ ? " (offload)" : " (no offload)") : "",
           reply.sealed ? ", sealed records" : "", datagrams ? ", datagrams" : "", " (",
           cipherName(*tls), ")");

  // Zero means no limit: (0, 5) gives 5, (10, 5) gives 5 and (0, 0) gives 0.
  const auto pick = [](std::uint64_t a, std::uint64_t b) {
    return !a ? b : !b ? a : std::min(a, b);
  };
  auto mux = std::make_shared<net::Mux>(std::move(tls), false);
  // Set before the session enters the group's list, where fromDevice can find it. There is no
  // co_await from here to the end, so with one thread on the loop a drain posted meanwhile runs
  // after mux->start.
  session->mux = mux;
  if (session->group) {
    std::lock_guard lock(groupsMutex_);
    std::lock_guard glock(session->group->mutex);
    session->group->sessions.push_back(session);
  }

  auto self = shared_from_this();
  std::weak_ptr<Hive> weakSelf = self;
  // The handlers below are kept by the mux, so a strong pointer to it in them would be a cycle.
  std::weak_ptr<net::Mux> weakMux = mux;
  // The client's choice of resolver counts if it is an address; otherwise the node's own is used.
  const std::string dnsServer =
      net::parseAddress(hello->dnsServer) ? hello->dnsServer : config_.dns;
  const bool ipv6 = hello->ipv6;
  asio::io_context* loop = &io;
  // A stream is opened and its first bytes relayed on its session's loop (no hand-over
  // between threads on a new connection's way); a stream that carries more moves its target
  // connection to another loop (openStream), so that its socket work and the session's TLS
  // work go on two threads.
  std::size_t at = 0;
  while (at + 1 < loops_.size() && loops_[at] != &io) ++at;
  net::Mux::Handlers h;
  h.open = [weakSelf, loop, at, ipv6, dnsServer](std::shared_ptr<net::MuxStream> stream,
                                                 std::string target) {
    if (auto hive = weakSelf.lock())
      asio::co_spawn(*loop, hive->openStream(*loop, at, stream, target, ipv6, dnsServer),
                     asio::detached);
  };
  h.dnsQuery = [weakSelf, loop, weakMux, dnsServer](std::uint32_t id, std::vector<std::uint8_t> q) {
    if (auto hive = weakSelf.lock())
      asio::co_spawn(*loop, hive->answerDns(*loop, weakMux, id, std::move(q), dnsServer),
                     asio::detached);
  };
  if (session->group)
    h.packet = [weakSelf, session](net::Slice p) {
      if (auto hive = weakSelf.lock()) hive->fromClient(session, std::move(p));
    };
  // Holding `share` here keeps the connection counted on its loop until the mux lets its handlers
  // go, although serve has long returned.
  h.closed = [weakSelf, weakMux, session, peer, share](const std::string& why) {
    std::string counts;
    if (auto m = weakMux.lock(); m && session->group) {
      const auto& st = m->stats();
      counts = " (packets in " + std::to_string(st.packetsIn) + ", out " +
               std::to_string(st.packetsOut) + "; offload in " + std::to_string(st.offloadIn) +
               ", out " + std::to_string(st.offloadOut) + "; largest in " +
               std::to_string(st.largestIn) + ", out " + std::to_string(st.largestOut);
      if (const auto* d = m->datagrams())
        counts += "; datagrams in " + std::to_string(d->stats().received) + ", out " +
                  std::to_string(d->stats().sent) + ", rejected " +
                  std::to_string(d->stats().rejected) + ", dropped " +
                  std::to_string(d->stats().dropped);
      counts += ")";
    }
    net::log("session from ", peer, " closed: ", why, counts);
    if (auto hive = weakSelf.lock(); hive && session->group)
      hive->leaveGroup(session->group, session);
  };
  net::Mux::Options options;
  // Directions are the client's: its download is what the node sends.
  options.sendRate = pick(config_.downloadLimit, hello->downloadLimit);
  options.receiveRate = pick(config_.uploadLimit, hello->uploadLimit);
  options.maxWindow = config_.maxWindow;
  options.ownOffload = session->group ? offload_ : 0;
  options.peerOffload = session->group ? hello->offload : 0;
  mux->start(std::move(h), options);
  if (datagrams) mux->attachDatagrams(std::move(datagrams));
}

std::size_t Hive::relayLoopFor(std::size_t session) const {
  // The loop with the fewest long streams on it (their sessions and relays), other than the
  // session's own; of equals the one half way round from it.
  const std::size_t n = loops_.size();
  // With four loops and the session on 1 the order is 3, 0, 2, and a later one has to be strictly
  // less loaded to win. A single loop gives the session's own.
  std::size_t best = (session + n / 2) % n;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (session + n / 2 + k) % n;
    if (i != session && loopStreams_[i].load(std::memory_order_relaxed) <
                            loopStreams_[best].load(std::memory_order_relaxed))
      best = i;
  }
  return best;
}

Task<void> Hive::openStream(asio::io_context& io, std::size_t sessionLoop,
                            std::shared_ptr<net::MuxStream> stream, std::string target, bool ipv6,
                            std::string dns) {
  auto self = shared_from_this();
  const auto t = net::splitTarget(target);
  if (!t) {
    stream->refuse("bad target");
    co_return;
  }
  const auto addresses = co_await lookup(io, t->first, dns, ipv6);
  if (addresses.empty()) {
    stream->refuse("cannot resolve");
    co_return;
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& raw : addresses) {
    const auto a = net::unmapped(raw);
    // The resolved addresses are checked, not the name, so a name that points to loopback is
    // refused like the address itself. IPv6 targets are left out for a client without IPv6.
    if (blockedTarget(a, config_.allowLoopback) || (a.is_v6() && !ipv6)) continue;
    endpoints.emplace_back(a, t->second);
  }
  if (endpoints.empty()) {
    stream->refuse("target not allowed");
    co_return;
  }
  tcp::socket socket(io);
  asio::steady_timer timer(io, std::chrono::seconds{10});
  // The endpoints are tried in turn, and the ten seconds cover all of them together.
  auto result =
      co_await (asio::async_connect(socket, endpoints, useTuple) || timer.async_wait(useTuple));
  if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
    stream->refuse("connect failed");
    co_return;
  }
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // The client's first bytes (its request, sent with the open) go to the target before the
  // answer to the open goes back: the answer is off the request's way.
  net::passOnBuffered(socket, *stream);
  stream->accept();
  // A false result means that the stream has ended here. True means that it passed kHandOverBytes
  // and goes on; with a single loop the limit is 0, as there is nowhere to move it.
  if (!co_await net::relay(socket, stream, loops_.size() > 1 ? kHandOverBytes : 0)) {
    socket.close(ec);
    co_return;
  }
  // The stream carries more than a request and its answer: its target connection goes on on
  // the loop with the fewest long streams, and both loops count it while it lasts.
  const std::size_t relayLoop = relayLoopFor(sessionLoop);
  asio::io_context* relay = loops_[relayLoop];
  auto load = std::make_shared<StreamLoad>(loopStreams_[sessionLoop], loopStreams_[relayLoop]);
  const auto protocol = socket.local_endpoint(ec).protocol();
  // A socket cannot change its loop, so the descriptor is released without being closed and
  // adopted by a new socket on the other one. The protocol is read before this, while the socket
  // still has its descriptor. Until the assign below succeeds no object owns the descriptor.
  const int fd = ec ? -1 : socket.release(ec);
  if (ec || fd < 0) {
    stream->abort();
    socket.close(ec);
    co_return;
  }
  stream->moveRelay(relay);
  asio::co_spawn(
      *relay,
      [stream, fd, protocol, relay, load]() -> Task<void> {
        tcp::socket moved(*relay);
        asio::error_code aec;
        moved.assign(protocol, fd, aec);
        if (aec) {
          ::close(fd);
          stream->abort();
          co_return;
        }
        // Without a limit this time, so it runs until the stream ends. `load` is captured to keep
        // both loops' counts up until then.
        co_await net::relay(moved, stream);
        moved.close(aec);
      },
      asio::detached);
}

Task<std::vector<std::uint8_t>> Hive::query(asio::io_context& io, std::string server,
                                            std::vector<std::uint8_t> message) {
  // An empty result stands for every failure here: no usable server address, a socket error, a
  // timeout or a foreign id. The cache has put this query's id into its copy.
  if (auto cached = dnsCache_.find(server, message); !cached.empty()) co_return cached;
  const auto a = net::parseAddress(server);
  if (!a) co_return std::vector<std::uint8_t>();
  udp::socket s(io);
  asio::error_code ec;
  const udp::endpoint ep(*a, 53);
  s.open(ep.protocol(), ec);
  // A connected UDP socket takes datagrams from the resolver's address and port alone.
  if (!ec) s.connect(ep, ec);
  if (ec) co_return std::vector<std::uint8_t>();
  co_await s.async_send(asio::buffer(message), useTuple);
  std::vector<std::uint8_t> buf(4096);
  asio::steady_timer timer(io, std::chrono::seconds{3});
  auto got = co_await (s.async_receive(asio::buffer(buf), useTuple) || timer.async_wait(useTuple));
  if (got.index() != 0) co_return std::vector<std::uint8_t>();
  auto [rec, n] = std::get<0>(got);
  if (rec) co_return std::vector<std::uint8_t>();
  buf.resize(n);
  // An answer with another id belongs to some other query, so it is neither returned nor cached.
  if (net::dnsId(buf) != net::dnsId(message)) co_return std::vector<std::uint8_t>();
  dnsCache_.store(server, message, buf);
  co_return buf;
}

Task<std::vector<asio::ip::address>> Hive::lookup(asio::io_context& io, std::string host,
                                                  std::string dns, bool ipv6) {
  if (auto literal = net::parseAddress(host)) co_return std::vector<asio::ip::address>{*literal};
  std::vector<asio::ip::address> out;
  // A step of 2 reserves this id for the A query and the next one for AAAA, also when lookups on
  // several loops run at once.
  const std::uint16_t id = nextQueryId_.fetch_add(2, std::memory_order_relaxed);
  auto answer = co_await query(io, dns, net::dnsBuildQuery(host, net::kDnsA, id));
  // IPv4 addresses come first in the list, so openStream tries them before IPv6.
  out = net::dnsAnswerAddresses(answer);
  if (ipv6) {
    auto answer6 =
        co_await query(io, dns, net::dnsBuildQuery(host, net::kDnsAAAA, std::uint16_t(id + 1)));
    for (const auto& a : net::dnsAnswerAddresses(answer6)) out.push_back(a);
  }
  co_return out;
}

Task<void> Hive::answerDns(asio::io_context& io, std::weak_ptr<net::Mux> weakMux, std::uint32_t id,
                           std::vector<std::uint8_t> message, std::string server) {
  auto self = shared_from_this();
  auto answer = co_await query(io, server, message);
  // The client gets no frame for a failed query and has to time out by itself.
  if (answer.empty()) co_return;
  // The session may have ended during the query. `id` is the frame's number, by which the client
  // matches the answer; the DNS id inside the message is separate.
  if (auto mux = weakMux.lock())
    mux->sendFrame(net::Frame::DnsAnswer, id, answer.data(), answer.size());
}

}  // namespace plenvik::hive
