#include "hive.h"

#include "../../core/proto/dns.h"
#include "../../core/proto/log.h"
#include "../../core/proto/process.h"
#include "packet.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace plenvik::hive {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using net::Task;
using net::useTuple;

struct Hive::Session {
  std::weak_ptr<net::Mux> mux;
  std::array<std::uint8_t, 16> given4{}, given6{};  // pool addresses of this session
  std::array<std::uint8_t, 16> inner4{},
      inner6{};  // the client's own tunnel addresses, as last seen
  bool has4 = false, has6 = false, ipv6 = false;
};

namespace {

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

// Runs nft with a ruleset on its standard input.
bool nft(const std::string& rules) {
  net::ProgramOptions o;
  o.input = rules;
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (access(path, X_OK) != 0) continue;
    const auto r = net::runProgram(path, {"-f", "-"}, o);
    if (r.exitCode != 0) net::log("nft: ", r.output);
    return r.exitCode == 0;
  }
  net::log("nft is not installed");
  return false;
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
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(1024, ec);
  if (ec) {
    error = "cannot listen on " + config_.listen + ":" + std::to_string(config_.port) + ": " +
            ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  if (!config_.tun.empty() && !setUpTun(error)) return false;
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  if (tunDevice_) asio::co_spawn(io_, pumpFromTun(), asio::detached);
  net::log("node ", config_.host, " listening on ", config_.listen, ":", port_,
           tunDevice_ ? " with tunnel device " + config_.tun : std::string(" (streams only)"));
  return true;
}

void Hive::stop() {
  stopped_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  if (tunDevice_) tunDevice_->close(ec);
  tearDownTun();
}

bool Hive::setUpTun(std::string& error) {
  pool4_ = net::parseCidr(config_.pool);
  pool6_ = net::parseCidr(config_.pool6);
  if (!pool4_ || !pool4_->base.is_v4() || pool4_->prefix > 30) {
    error = "pool " + config_.pool + " is not an IPv4 block of at least four addresses";
    return false;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, config_.tun.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &req) != 0) {
    error = "cannot create " + config_.tun + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  tunDevice_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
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
    steps.push_back(
        {"-6", "addr", "add",
         asio::ip::address_v6(first6).to_string() + "/" + std::to_string(pool6_->prefix), "dev",
         config_.tun, "nodad"});
  }
  for (const auto& args : steps) {
    const auto r = net::runProgram("/usr/sbin/ip", args);
    if (r.exitCode != 0 && !(args[0] == "-6")) {
      error = "ip " + args[0] + " " + args[1] + ": " + r.output;
      return false;
    }
  }
  if (config_.nat) {
    writeProc("/proc/sys/net/ipv4/ip_forward", "1");
    writeProc("/proc/sys/net/ipv6/conf/all/forwarding", "1");
    // Tunnel clients reach the internet, never the node's own services.
    const std::string input = " chain input {\n  type filter hook input priority 0;\n  iifname \"" +
                              config_.tun + "\" drop\n }\n";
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
  return true;
}

void Hive::tearDownTun() {
  if (natInstalled_) {
    nft("delete table ip plenvik_hive\n");
    if (pool6_) nft("delete table ip6 plenvik_hive\n");
    natInstalled_ = false;
  }
  if (tunDevice_) {
    asio::error_code ec;
    tunDevice_->close(ec);
    tunDevice_.reset();
  }
}

Task<void> Hive::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto socket = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await acceptor_.async_accept(*socket, useTuple);
    if (ec) {
      if (stopped_ || ec == asio::error::operation_aborted) break;
      continue;
    }
    asio::co_spawn(io_, serve(socket), asio::detached);
  }
}

bool Hive::rateLimited(const std::string& peer) {
  auto& times = failures_[peer];
  const auto now = std::chrono::steady_clock::now();
  while (!times.empty() && now - times.front() > std::chrono::minutes{1}) times.pop_front();
  return int(times.size()) >= config_.maxFailures;
}

void Hive::noteFailure(const std::string& peer) {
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
    const std::string& want = b.empty() ? a : b;
    if (!b.empty() && a != uid) continue;
    const std::string& given = want.rfind("sha256:", 0) == 0 ? digest : token;
    if (want.size() == given.size() && CRYPTO_memcmp(want.data(), given.data(), given.size()) == 0)
      accepted = true;
  }
  return accepted;
}

Task<void> Hive::serve(std::shared_ptr<tcp::socket> socket) {
  auto self = shared_from_this();
  asio::error_code ec;
  const auto remote = socket->remote_endpoint(ec);
  const std::string peer = ec ? std::string("?") : net::unmapped(remote.address()).to_string();
  socket->set_option(tcp::no_delay(true), ec);
  auto tls = std::make_unique<net::Tls>(std::move(*socket), tls_);
  asio::steady_timer timer(io_, std::chrono::seconds{10});
  auto shake = co_await (tls->async_handshake(asio::ssl::stream_base::server, useTuple) ||
                         timer.async_wait(useTuple));
  if (shake.index() != 0 || std::get<0>(std::get<0>(shake))) co_return;

  std::string first(4, '\0');
  timer.expires_after(std::chrono::seconds{10});
  auto got = co_await (asio::async_read(*tls, asio::buffer(first), useTuple) ||
                       timer.async_wait(useTuple));
  if (got.index() != 0 || std::get<0>(std::get<0>(got))) co_return;
  if (std::memcmp(first.data(), net::kMagic, 4) == 0) {
    co_await serveSession(std::move(tls), peer);
  } else {
    co_await serveProbe(*tls, first);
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
  if (overrides.is_object())
    for (auto it = overrides.begin(); it != overrides.end(); ++it) body[it.key()] = it.value();
  return body.dump();
}

Task<void> Hive::serveProbe(net::Tls& tls, std::string head) {
  asio::steady_timer timer(io_, std::chrono::seconds{10});
  auto got = co_await (
      asio::async_read_until(tls, asio::dynamic_buffer(head, 8192), "\r\n\r\n", useTuple) ||
      timer.async_wait(useTuple));
  if (got.index() != 0 || std::get<0>(std::get<0>(got))) co_return;
  // The node's delay is the time it spends on the request once it has it, not the time the
  // client takes to send it.
  const auto received = std::chrono::steady_clock::now();
  const auto lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  std::string status = "404 Not Found";
  std::string body = "{}";
  const std::string prefix = "GET /system/state";
  if (requestLine.rfind(prefix, 0) == 0 &&
      (requestLine.size() == prefix.size() || requestLine[prefix.size()] == '?' ||
       requestLine[prefix.size()] == ' ')) {
    const auto sp = requestLine.find(' ', 4);
    const std::string target =
        percentDecode(requestLine.substr(4, sp == std::string::npos ? std::string::npos : sp - 4));
    const nlohmann::json probe = readProbeFile();
    if (const auto close = probe.find("close");
        close != probe.end() && close->is_boolean() && close->get<bool>()) {
      asio::error_code ec;
      tls.lowest_layer().close(ec);
      co_return;
    }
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
  co_await asio::async_write(tls, asio::buffer(answer), useTuple);
  // The node closes: its close_notify, then the connection, without waiting for the client's
  // close_notify (a client that reads until the node closes would otherwise wait on the node
  // while the node waits on it).
  SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
  co_await tls.async_shutdown(useTuple);
  asio::error_code ec;
  tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  tls.lowest_layer().close(ec);
}

nlohmann::json Hive::readProbeFile() const {
  if (config_.probeFile.empty()) return nlohmann::json::object();
  std::ifstream in(
      config_.probeFile);  // read at every probe, so that a changed file takes effect at once
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

Task<void> Hive::serveSession(std::unique_ptr<net::Tls> tls, std::string peer) {
  std::uint8_t len[4];
  asio::steady_timer timer(io_, std::chrono::seconds{10});
  auto got =
      co_await (asio::async_read(*tls, asio::buffer(len), useTuple) || timer.async_wait(useTuple));
  if (got.index() != 0 || std::get<0>(std::get<0>(got))) co_return;
  const std::uint32_t n = net::getU32(len);
  if (n > net::kMaxHello) co_return;
  std::string text(n, '\0');
  auto got2 =
      co_await (asio::async_read(*tls, asio::buffer(text), useTuple) || timer.async_wait(useTuple));
  if (got2.index() != 0 || std::get<0>(std::get<0>(got2))) co_return;

  net::HelloReply reply;
  reply.node = config_.host;
  reply.uploadLimit = config_.uploadLimit;
  reply.downloadLimit = config_.downloadLimit;
  const auto hello = net::Hello::fromJson(nlohmann::json::parse(text, nullptr, false));
  if (!hello)
    reply.error = "bad hello";
  else if (rateLimited(peer))
    reply.error = "rate limited";
  else if (!tokenAccepted(hello->uid, hello->token))
    reply.error = "invalid token";
  else if (hello->packets && !tunDevice_)
    reply.error = "no tunnel here";

  auto session = std::make_shared<Session>();
  if (reply.error.empty() && hello->packets) {
    // The next free pool address (the first two are the network and the node).
    const std::uint32_t size = pool4_->prefix >= 32 ? 1u : (1u << (32 - pool4_->prefix));
    const std::uint32_t base = pool4_->base.to_v4().to_uint();
    for (std::uint32_t tries = 0; tries < size && !session->has4; ++tries) {
      const std::uint32_t host = nextHost_;
      nextHost_ = nextHost_ + 1 >= size - 1 ? 2 : nextHost_ + 1;
      std::array<std::uint8_t, 16> key{};
      const auto bytes = asio::ip::address_v4(base + host).to_bytes();
      std::memcpy(key.data(), bytes.data(), 4);
      const auto it = byAddress_.find(key);
      if (it != byAddress_.end() && !it->second.expired()) continue;
      session->given4 = key;
      session->has4 = true;
      if (pool6_ && hello->ipv6) {
        auto b6 = pool6_->base.to_v6().to_bytes();
        b6[12] = std::uint8_t(host >> 24);
        b6[13] = std::uint8_t(host >> 16);
        b6[14] = std::uint8_t(host >> 8);
        b6[15] = std::uint8_t(host);
        std::memcpy(session->given6.data(), b6.data(), 16);
        session->has6 = true;
      }
    }
    if (!session->has4) reply.error = "no address";
  }
  reply.ok = reply.error.empty();
  const auto bytes = net::encodeReply(reply);
  auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(bytes), useTuple);
  if (!reply.ok) {
    if (hello && reply.error == "invalid token") noteFailure(peer);
    net::log("session refused from ", peer, ": ", reply.error);
    asio::error_code ec;
    tls->lowest_layer().close(ec);
    co_return;
  }
  if (wec) co_return;
  session->ipv6 = hello->ipv6;
  net::log("session open from ", peer, " uid=", hello->uid,
           hello->packets ? " packets" : " streams");

  const auto pick = [](std::uint64_t a, std::uint64_t b) {
    return !a ? b : !b ? a : std::min(a, b);
  };
  auto mux = std::make_shared<net::Mux>(std::move(tls), false);
  session->mux = mux;
  if (session->has4) byAddress_[session->given4] = session;
  if (session->has6) byAddress_[session->given6] = session;

  auto self = shared_from_this();
  std::weak_ptr<Hive> weakSelf = self;
  std::weak_ptr<net::Mux> weakMux = mux;
  const std::string dnsServer =
      net::parseAddress(hello->dnsServer) ? hello->dnsServer : config_.dns;
  const bool ipv6 = hello->ipv6;
  net::Mux::Handlers h;
  h.open = [weakSelf, ipv6, dnsServer](std::shared_ptr<net::MuxStream> stream, std::string target) {
    if (auto hive = weakSelf.lock())
      asio::co_spawn(hive->io_, hive->openStream(stream, target, ipv6, dnsServer), asio::detached);
  };
  h.dnsQuery = [weakSelf, weakMux, dnsServer](std::uint32_t id, std::vector<std::uint8_t> q) {
    if (auto hive = weakSelf.lock())
      asio::co_spawn(hive->io_, hive->answerDns(weakMux, id, std::move(q), dnsServer),
                     asio::detached);
  };
  h.packet = [weakSelf, session](std::span<const std::uint8_t> p) {
    auto hive = weakSelf.lock();
    if (!hive || !hive->tunDevice_ || p.size() < 20) return;
    std::vector<std::uint8_t> packet(p.begin(), p.end());
    const auto a = readAddresses(packet.data(), packet.size());
    if (!a) return;
    if (a->version == 4) {
      session->inner4 = a->source;
      rewriteSource(packet.data(), packet.size(), session->given4);
    } else {
      if (!session->has6) return;
      session->inner6 = a->source;
      rewriteSource(packet.data(), packet.size(), session->given6);
    }
    if (::write(hive->tunDevice_->native_handle(), packet.data(), packet.size()) < 0) return;
  };
  h.closed = [weakSelf, session, peer](const std::string& why) {
    net::log("session from ", peer, " closed: ", why);
    if (auto hive = weakSelf.lock()) {
      if (session->has4) hive->byAddress_.erase(session->given4);
      if (session->has6) hive->byAddress_.erase(session->given6);
    }
  };
  mux->start(std::move(h), pick(config_.downloadLimit, hello->downloadLimit),
             pick(config_.uploadLimit, hello->uploadLimit));
}

Task<void> Hive::pumpFromTun() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  while (!stopped_ && tunDevice_) {
    auto [ec] = co_await tunDevice_->async_wait(asio::posix::descriptor_base::wait_read, useTuple);
    if (ec || !tunDevice_) break;
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = ::read(tunDevice_->native_handle(), buf.data(), buf.size());
      if (n <= 0) break;
      const auto a = readAddresses(buf.data(), std::size_t(n));
      if (!a) continue;
      std::array<std::uint8_t, 16> key{};
      std::memcpy(key.data(), a->destination.data(), a->version == 4 ? 4 : 16);
      const auto it = byAddress_.find(key);
      if (it == byAddress_.end()) continue;
      auto session = it->second.lock();
      auto mux = session ? session->mux.lock() : nullptr;
      if (!mux) continue;
      rewriteDestination(buf.data(), std::size_t(n),
                         a->version == 4 ? session->inner4 : session->inner6);
      mux->sendPacket(buf.data(), std::size_t(n));
    }
  }
}

Task<void> Hive::openStream(std::shared_ptr<net::MuxStream> stream, std::string target, bool ipv6,
                            std::string dns) {
  auto self = shared_from_this();
  const auto t = net::splitTarget(target);
  if (!t) {
    stream->refuse("bad target");
    co_return;
  }
  const auto addresses = co_await lookup(t->first, dns, ipv6);
  if (addresses.empty()) {
    stream->refuse("cannot resolve");
    co_return;
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& raw : addresses) {
    const auto a = net::unmapped(raw);
    if (blockedTarget(a, config_.allowLoopback) || (a.is_v6() && !ipv6)) continue;
    endpoints.emplace_back(a, t->second);
  }
  if (endpoints.empty()) {
    stream->refuse("target not allowed");
    co_return;
  }
  tcp::socket socket(io_);
  asio::steady_timer timer(io_, std::chrono::seconds{10});
  auto result =
      co_await (asio::async_connect(socket, endpoints, useTuple) || timer.async_wait(useTuple));
  if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
    stream->refuse("connect failed");
    co_return;
  }
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  stream->accept();
  co_await net::relay(socket, stream);
  socket.close(ec);
}

Task<std::vector<std::uint8_t>> Hive::query(std::string server, std::vector<std::uint8_t> message) {
  const auto a = net::parseAddress(server);
  if (!a) co_return std::vector<std::uint8_t>();
  udp::socket s(io_);
  asio::error_code ec;
  const udp::endpoint ep(*a, 53);
  s.open(ep.protocol(), ec);
  if (!ec) s.connect(ep, ec);
  if (ec) co_return std::vector<std::uint8_t>();
  co_await s.async_send(asio::buffer(message), useTuple);
  std::vector<std::uint8_t> buf(4096);
  asio::steady_timer timer(io_, std::chrono::seconds{3});
  auto got = co_await (s.async_receive(asio::buffer(buf), useTuple) || timer.async_wait(useTuple));
  if (got.index() != 0) co_return std::vector<std::uint8_t>();
  auto [rec, n] = std::get<0>(got);
  if (rec) co_return std::vector<std::uint8_t>();
  buf.resize(n);
  if (net::dnsId(buf) != net::dnsId(message)) co_return std::vector<std::uint8_t>();
  co_return buf;
}

Task<std::vector<asio::ip::address>> Hive::lookup(std::string host, std::string dns, bool ipv6) {
  if (auto literal = net::parseAddress(host)) co_return std::vector<asio::ip::address>{*literal};
  std::vector<asio::ip::address> out;
  const std::uint16_t id = std::uint16_t(nextHost_ * 7919u + std::uint32_t(host.size()));
  auto answer = co_await query(dns, net::dnsBuildQuery(host, net::kDnsA, id));
  out = net::dnsAnswerAddresses(answer);
  if (ipv6) {
    auto answer6 =
        co_await query(dns, net::dnsBuildQuery(host, net::kDnsAAAA, std::uint16_t(id + 1)));
    for (const auto& a : net::dnsAnswerAddresses(answer6)) out.push_back(a);
  }
  co_return out;
}

Task<void> Hive::answerDns(std::weak_ptr<net::Mux> weakMux, std::uint32_t id,
                           std::vector<std::uint8_t> message, std::string server) {
  auto self = shared_from_this();
  auto answer = co_await query(server, message);
  if (answer.empty()) co_return;
  if (auto mux = weakMux.lock())
    mux->sendFrame(net::Frame::DnsAnswer, id, answer.data(), answer.size());
}

}  // namespace plenvik::hive
