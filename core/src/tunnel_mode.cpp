/*
 * Sets up a TUN device with its routes and system DNS, carries packets between it and the node
 * sessions, and answers the names the system asks for. setUp runs on the calling thread and looks
 * up everything that depends on the direct path before it adds a route; startOnLoop then opens the
 * resolver and the packet pump. Device packets pass through fromDevice, an Outbox and drain, while
 * packets from the node go straight to TunIo. Each DNS answer can add host routes, so the route
 * lists are guarded by routesMutex_. tearDown puts DNS back first and closes the device last.
 */
#include "tunnel_mode.h"

#include "../proto/dns.h"
#include "../proto/log.h"
#include "../proto/offload.h"
#include "../proto/process.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fstream>

namespace plenvik::core {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using net::Task;
using net::useTuple;

namespace {

// `skip` is the tunnel's own resolver address: left in the list, it would make the resolver send
// its direct questions to itself.
std::vector<std::string> resolvConfServers(const std::string& skip) {
  std::vector<std::string> out;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nameserver", 0) != 0) continue;
    // "nameserver" has ten letters, so substr(10) is what follows the keyword. Text that does not
    // parse as an address is passed over.
    const std::string server = net::trimmed(line.substr(10));
    if (net::parseAddress(server) && server != skip) out.push_back(server);
  }
  return out;
}

// The prefix covers every bit of the address, 32 for IPv4 and 128 for IPv6, so the block holds
// that one address and wins over any wider route.
net::Cidr hostBlock(const asio::ip::address& a) { return net::Cidr{a, a.is_v4() ? 32 : 128}; }

}  // namespace

// Settings and options are copied into members, but the loop pool is kept by reference and must
// outlive this object.
TunnelMode::TunnelMode(net::LoopPool& loops, std::shared_ptr<const Rules> rules,
                       const CoreSettings& settings, const ParsedOptions& options,
                       std::string routeJournal)
    : loops_(loops),
      io_(loops.at(0)),
      rules_(std::move(rules)),
      settings_(settings),
      options_(options),
      journal_(std::move(routeJournal)),
      tool_(settings.networkTool) {}

// The device's thread is stopped before its descriptor is closed. DNS settings and direct routes
// are not put back here; that takes a tearDown call.
TunnelMode::~TunnelMode() {
  if (tunIo_) tunIo_->stop();
  if (tunFd_ >= 0) close(tunFd_);
}

// Only a route the kernel reports as Done is recorded, so tearDown deletes just what was added
// here. Takes routesMutex_, so callers must not hold it.
bool TunnelMode::addRoute(const RouteSpec& r) {
  const auto result = netlink_.addRoute(r);
  if (result == Netlink::Result::Done) {
    std::lock_guard lock(routesMutex_);
    added_.push_back(r);
    // Routes on the device go with it; those through the direct path would outlive a crash.
    if (r.ifindex != tunIndex_) journal_.added(r);
    return true;
  }
  if (result == Netlink::Result::Failed) net::log("route ", r.dst.text(), " could not be added");
  return false;
}

// Needs at least one link, because links_[0] carries the DNS queries, and an object owned by a
// shared_ptr, because the hooks use weak_from_this.
bool TunnelMode::setUp(const std::vector<std::shared_ptr<NodeLink>>& links, const OnLoop& onLoop,
                       std::string& error) {
  if (!netlink_.ok()) {
    error = "no routing socket";
    return false;
  }
  // A literal address is used as it is; a name is resolved with a blocking call while the system
  // DNS is still untouched, and the first result is taken. If that fails, setup goes on without a
  // node route.
  auto node = net::parseAddress(options_.nodeAddress);
  if (!node && !options_.nodeAddress.empty()) {
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    const auto results = resolver.resolve(options_.nodeAddress, "", ec);
    if (!ec && !results.empty()) node = results.begin()->endpoint().address();
  }
  if (node) nodeAddress_ = node->to_string();
  const auto resolverAddr = net::parseAddress(settings_.resolver);
  const auto tunAddr = net::parseAddress(settings_.tunAddress);
  if (!resolverAddr || !tunAddr) {
    error = "tunnel.address or tunnel.resolver is not an address";
    return false;
  }

  // The direct path, looked up before any route of ours exists.
  if (node) direct_ = netlink_.routeTo(*node);
  // These addresses are reserved for documentation, so the lookup yields the route that outside
  // traffic takes in general, normally the default one.
  if (!direct_) direct_ = netlink_.routeTo(asio::ip::make_address("192.0.2.1"));
  direct6_ = netlink_.routeTo(asio::ip::make_address("2001:db8::1"));
  if (!direct_)
    net::log("no route to the node; traffic cannot leave the tunnel until there is one");

  // The resolvers the system uses now answer the names that go directly.
  const auto services = tool_.services();
  // savedDns_ keeps every service's full list for tearDown, while directResolvers_ gathers
  // distinct servers. Two services sharing one server give two saved entries but a single direct
  // resolver.
  for (const auto& s : services) {
    auto servers = tool_.dnsServers(s);
    for (const auto& d : servers)
      if (d != settings_.resolver &&
          std::find(directResolvers_.begin(), directResolvers_.end(), d) == directResolvers_.end())
        directResolvers_.push_back(d);
    savedDns_.emplace_back(s, std::move(servers));
  }
  if (directResolvers_.empty()) directResolvers_ = resolvConfServers(settings_.resolver);
  if (directResolvers_.empty() && !options_.dnsServer.empty())
    directResolvers_.push_back(options_.dnsServer);

  // The next hops for blacklisted blocks and resolvers must be found now: once the tunnel's wide
  // routes exist, the same lookup would answer with the tunnel device.
  std::vector<RouteSpec> blackRoutes;
  for (const auto& c : rules_->cidrBlacklist()) {
    auto via = netlink_.routeTo(c.base);
    if (via) blackRoutes.push_back(RouteSpec{c, via->ifindex, via->gateway});
  }
  std::vector<RouteSpec> resolverRoutes;
  for (const auto& r : directResolvers_) {
    const auto a = net::parseAddress(r);
    if (!a) continue;
    // A resolver without a gateway sits on an attached network, whose own route is normally
    // narrower than the tunnel's /1 routes, so it needs none here.
    if (auto via = netlink_.routeTo(*a); via && via->gateway)
      resolverRoutes.push_back(RouteSpec{hostBlock(*a), via->ifindex, via->gateway});
  }

  tunFd_ =
      openTun(settings_.tunDevice, settings_.tunOffload, tunIndex_, vnetHeader_, offload_, error);
  if (tunFd_ < 0) return false;
  links_ = links;
  // The links keep these hooks and this object keeps the links, so a shared pointer in a hook
  // would form a cycle that never frees either.
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  for (auto& link : links_) {
    link->setOffload(offload_);
    link->onPacket = [weak](net::Slice p) {
      if (auto t = weak.lock()) t->fromNode(std::move(p));
    };
  }
  // Queries go out on links_[0] only, so only that link gets this hook. Cancelling the timer is
  // what wakes resolveThroughNode; an id no longer in pending_ belongs to a query that has already
  // ended, and its answer is dropped.
  links_[0]->onDnsAnswer = [weak](std::uint32_t id, std::vector<std::uint8_t> a) {
    auto t = weak.lock();
    if (!t) return;
    const auto it = t->pending_.find(id);
    if (it == t->pending_.end()) return;
    it->second->answer = std::move(a);
    it->second->timer.cancel();
  };
  // The link has to be up before routes are added, since the kernel refuses routes on a device
  // that is down.
  if (!linkUp(settings_.tunDevice, settings_.tunMtu, error)) {
    close(tunFd_);
    tunFd_ = -1;
    return false;
  }
  netlink_.addAddress(tunIndex_, *tunAddr, 32);
  // The resolver's address is put on the device because startOnLoop binds its socket to it, and a
  // bind needs a local address.
  netlink_.addAddress(tunIndex_, *resolverAddr, 32);
  if (options_.ipv6)
    if (auto a6 = net::parseAddress(settings_.tunAddress6))
      netlink_.addAddress(tunIndex_, *a6, 128);

  // This host route keeps the node sessions' own packets on the direct path; without it the routes
  // below could send them back into the tunnel they carry.
  if (node && direct_) addRoute(RouteSpec{hostBlock(*node), direct_->ifindex, direct_->gateway});
  if (rules_->forced()) {
    for (const auto& r : resolverRoutes) addRoute(r);
    for (const auto& r : blackRoutes) addRoute(r);
    // Two /1 halves cover all of IPv4 and are narrower than a /0 default route. They win without
    // replacing it, so the old default applies again once they are gone.
    addRoute(RouteSpec{*net::parseCidr("0.0.0.0/1"), tunIndex_, std::nullopt});
    addRoute(RouteSpec{*net::parseCidr("128.0.0.0/1"), tunIndex_, std::nullopt});
    // IPv6 goes into the tunnel too, where it is carried when IPv6 is on and dropped when it
    // is off, so that it never leaves beside the tunnel.
    addRoute(RouteSpec{*net::parseCidr("::/1"), tunIndex_, std::nullopt});
    addRoute(RouteSpec{*net::parseCidr("8000::/1"), tunIndex_, std::nullopt});
  } else {
    for (const auto& c : rules_->cidrWhitelist())
      if (c.isV6() ? options_.ipv6 : true) addRoute(RouteSpec{c, tunIndex_, std::nullopt});
  }
  // resolveThroughNode asks this server from a socket bound to the tunnel device, so the server
  // needs a route there even when no whitelist block covers it.
  if (options_.dnsProtocol == DnsProtocol::Udp && !options_.dnsServer.empty())
    addRoute(RouteSpec{hostBlock(*net::parseAddress(options_.dnsServer)), tunIndex_, std::nullopt});

  // The resolver's start is handed over before the services are pointed at its address.
  onLoop([this] { startOnLoop(); });
  for (const auto& [service, servers] : savedDns_)
    tool_.setDnsServers(service, {settings_.resolver});
  net::log("tunnel mode on: device ", settings_.tunDevice, ", ", added_.size(), " routes, ",
           savedDns_.size(), " network services, offload ", offload_ ? "on" : "off", ", ",
           links_.size(), " node sessions");
  return true;
}

void TunnelMode::tearDown(const OnLoop& onLoop) {
  // DNS goes back to the saved servers before the resolver closes, so new questions stop coming to
  // a socket about to vanish.
  for (const auto& [service, servers] : savedDns_) tool_.setDnsServers(service, servers);
  savedDns_.clear();
  onLoop([this] { stopOnLoop(); });
  std::vector<RouteSpec> routes;
  {
    // The list is swapped out under the lock, so the slower route deletions below run without
    // holding it.
    std::lock_guard lock(routesMutex_);
    routes.swap(added_);
    hostRoutes_.clear();
  }
  // Routes on the device went with it; the ones through the direct path are removed here.
  bool removed = true;
  for (auto it = routes.rbegin(); it != routes.rend(); ++it)
    if (it->ifindex != tunIndex_) removed = netlink_.deleteRoute(*it) && removed;
  if (removed) journal_.clear();
  if (tunFd_ >= 0) {
    close(tunFd_);
    tunFd_ = -1;
  }
  net::log("tunnel mode off");
}

// A resolver that cannot open or bind is only logged, and the packet pump starts all the same.
void TunnelMode::startOnLoop() {
  running_ = true;
  asio::error_code ec;
  dns_ = std::make_unique<udp::socket>(io_);
  const udp::endpoint ep(asio::ip::make_address(settings_.resolver), 53);
  dns_->open(ep.protocol(), ec);
  if (!ec) net::closeOnExec(dns_->native_handle());
  if (!ec) dns_->bind(ep, ec);
  if (ec)
    net::log("the resolver cannot listen on ", settings_.resolver, ":53: ", ec.message());
  else
    asio::co_spawn(io_, resolverLoop(), asio::detached);
  // Outboxes, sorting lists and places are sized from links_ alike, so an index means the same
  // link in all three. This must be done before TunIo starts, as its thread reads them without a
  // lock.
  for (std::size_t i = 0; i < links_.size(); ++i) outboxes_.push_back(std::make_unique<Outbox>());
  sorting_.resize(links_.size());
  places_ = std::make_unique<FlowPlaces>(unsigned(links_.size()));
  tunIo_ = std::make_unique<net::TunIo>(tunFd_, vnetHeader_);
  // Set before the device's thread starts, because fromDevice discards batches while it is false.
  pumping_ = true;
  tunIo_->start([this](std::vector<net::Slice>& packets) { fromDevice(packets); });
}

void TunnelMode::stopOnLoop() {
  running_ = false;
  pumping_ = false;
  // The device's thread ends here; packets from the node find no writer after this.
  if (tunIo_) tunIo_->stop();
  asio::error_code ec;
  if (dns_) dns_->close(ec);
  // Cancelling wakes the waiting queries. Each coroutine holds its own shared_ptr to its entry, so
  // clearing the map does not free what it still reads.
  for (auto& [id, p] : pending_) p->timer.cancel();
  pending_.clear();
  if (const auto d = dropped_.load() + (tunIo_ ? tunIo_->dropped() : 0))
    net::log("tunnel mode dropped ", d, " packets");
}

// Sorts a whole batch by link first, so that each outbox is locked once per batch rather than once
// per packet.
void TunnelMode::fromDevice(std::vector<net::Slice>& packets) {
  if (!pumping_) return;
  const auto now = FlowPlaces::Clock::now();
  for (auto& p : packets) {
    const std::uint8_t* ip = p.data() + net::kVnetHeader;
    const std::size_t n = p.length - net::kVnetHeader;
    // The IP version is the high half of the first byte after the kVnetHeader prefix: 0x45 gives
    // 4, 0x60 gives 6.
    const unsigned version = ip[0] >> 4;
    if ((version != 4 && version != 6) || (version == 6 && !options_.ipv6)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sorting_[places_->place(ip, n, now)].push_back(std::move(p));
  }
  std::weak_ptr<TunnelMode> weak = weak_from_this();
  for (unsigned i = 0; i < sorting_.size(); ++i) {
    auto& mine = sorting_[i];
    if (mine.empty()) continue;
    Outbox& box = *outboxes_[i];
    bool post = false;
    {
      std::lock_guard lock(box.mutex);
      for (auto& p : mine) {
        // A loop that falls behind loses packets (the flows slow down), not memory.
        if (box.bytes > net::Mux::kMaxQueuedPackets) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        box.bytes += p.length;
        box.packets.push_back(std::move(p));
      }
      // Only the first batch since the last drain posts a handler. Three batches arriving before
      // drain runs cause one post, and that run takes all their packets.
      post = !box.posted;
      box.posted = true;
    }
    mine.clear();
    if (post)
      asio::post(links_[i]->executor(), [weak, i] {
        if (auto t = weak.lock()) t->drain(i);
      });
  }
}

// The swap and the reset of `posted` share one lock, so a packet is either taken here or triggers
// a new post. Sending happens unlocked, and the device's thread can go on filling the box.
void TunnelMode::drain(unsigned i) {
  std::vector<net::Slice> packets;
  {
    Outbox& box = *outboxes_[i];
    std::lock_guard lock(box.mutex);
    packets.swap(box.packets);
    box.bytes = 0;
    box.posted = false;
  }
  auto mux = links_[i]->current();
  if (!mux || !pumping_) {
    dropped_.fetch_add(packets.size(), std::memory_order_relaxed);
    return;
  }
  net::Mux::Cork cork(*mux);
  for (auto& p : packets)
    if (!mux->sendPacket(std::move(p))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void TunnelMode::fromNode(net::Slice packet) {
  if (!pumping_ || !tunIo_) return;
  if ((packet.data()[net::kVnetHeader] >> 4) == 6 && !options_.ipv6) return;
  tunIo_->write(std::move(packet));
}

// Each query gets its own coroutine, so a slow server does not hold up the next question. The
// bytes are copied out because the next receive reuses `buf`.
Task<void> TunnelMode::resolverLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(4096);
  while (running_ && dns_ && dns_->is_open()) {
    udp::endpoint from;
    auto [ec, n] = co_await dns_->async_receive_from(asio::buffer(buf), from, useTuple);
    if (ec) {
      if (!running_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        break;
      continue;
    }
    asio::co_spawn(
        io_, answer(std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(n)), from),
        asio::detached);
  }
}

// A question that does not parse gets no reply. dnsMode decides only who is asked: a name ruled to
// the node but asked directly still has its addresses routed into the tunnel. Names that only
// match the fallback get no host routes.
Task<void> TunnelMode::answer(std::vector<std::uint8_t> query, udp::endpoint from) {
  auto self = shared_from_this();
  const auto q = net::parseDnsQuestion(query);
  if (!q) co_return;
  std::vector<std::uint8_t> reply;
  if (q->type == net::kDnsAAAA && !options_.ipv6) {
    reply = net::dnsEmptyAnswer(query, 0);
  } else {
    const auto byName = rules_->byName(q->name);
    const Route route = byName.value_or(rules_->fallback());
    const Route via = options_.dnsMode == DnsMode::Direct   ? Route::Direct
                      : options_.dnsMode == DnsMode::Tunnel ? Route::Node
                                                            : route;
    if (via == Route::Node)
      reply = co_await resolveThroughNode(query);
    else
      reply = co_await resolveUdp(directResolvers_, query, direct_ ? direct_->ifindex : 0);
    // An empty reply means no server answered, and the client is told so with DNS code 2, server
    // failure. Code 0 above means no error, just no addresses.
    if (reply.empty())
      reply = net::dnsEmptyAnswer(query, 2);
    else if (byName)
      routeAnswer(*byName, net::dnsAnswerAddresses(reply));
  }
  // Sent after routeAnswer, so the routes are in place before the client learns the addresses.
  if (dns_ && dns_->is_open()) co_await dns_->async_send_to(asio::buffer(reply), from, useTuple);
}

Task<std::vector<std::uint8_t>> TunnelMode::resolveThroughNode(std::vector<std::uint8_t> query) {
  if (options_.dnsProtocol == DnsProtocol::Udp && !options_.dnsServer.empty()) {
    std::vector<std::string> servers{options_.dnsServer};
    co_return co_await resolveUdp(servers, query, tunIndex_);
  }
  auto mux = co_await links_[0]->session(std::chrono::milliseconds(settings_.connectWaitMs));
  if (!mux || !running_) co_return std::vector<std::uint8_t>();
  const std::uint32_t id = nextQuery_++;
  auto pending = std::make_shared<PendingDns>(io_);
  pending_[id] = pending;
  mux->sendFrame(net::Frame::DnsQuery, id, query.data(), query.size());
  pending->timer.expires_after(std::chrono::seconds{3});
  // Ends early when onDnsAnswer or stopOnLoop cancels the timer, otherwise after three seconds.
  // With no answer stored, the result is empty and answer() reports a failure.
  co_await pending->timer.async_wait(useTuple);
  pending_.erase(id);
  co_return std::move(pending->answer);
}

// Tries at most three servers with two seconds each, so silence from all of them takes about six
// seconds. An ifindex of 0, or one without a name, leaves the socket unbound.
Task<std::vector<std::uint8_t>> TunnelMode::resolveUdp(std::vector<std::string> servers,
                                                       std::vector<std::uint8_t> query,
                                                       int ifindex) {
  char device[IF_NAMESIZE] = {};
  if (ifindex > 0 && !if_indextoname(unsigned(ifindex), device)) device[0] = '\0';
  for (std::size_t i = 0; i < servers.size() && i < 3 && running_; ++i) {
    const auto a = net::parseAddress(servers[i]);
    if (!a) continue;
    udp::socket s(io_);
    const udp::endpoint server(*a, 53);
    asio::error_code ec;
    s.open(server.protocol(), ec);
    if (ec) continue;
    net::closeOnExec(s.native_handle());
    // Binding to the device keeps a direct question from following the tunnel's routes, and a
    // tunnel question from following the direct ones.
    if (device[0])
      setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device,
                 socklen_t(std::strlen(device)));
    s.connect(server, ec);
    if (ec) continue;
    auto [sec, sn] = co_await s.async_send(asio::buffer(query), useTuple);
    if (sec) continue;
    std::vector<std::uint8_t> buf(4096);
    asio::steady_timer timer(io_, std::chrono::seconds{2});
    // Whichever finishes first cancels the other: index 0 is the receive, index 1 the timer, which
    // moves on to the next server.
    auto result =
        co_await (s.async_receive(asio::buffer(buf), useTuple) || timer.async_wait(useTuple));
    if (result.index() != 0) continue;
    auto [rec, rn] = std::get<0>(result);
    if (rec) continue;
    buf.resize(rn);
    if (net::dnsId(buf) == net::dnsId(query)) co_return buf;
  }
  co_return std::vector<std::uint8_t>();
}

void TunnelMode::routeAnswer(Route nameRoute, const std::vector<asio::ip::address>& addresses) {
  for (const auto& a : addresses) {
    if (rules_->forAddress(a) == nameRoute) continue;  // the block routes already send it that way
    const std::string key = a.to_string();
    {
      // Check and insert share one lock, so two answers with the same address add one route. The
      // lock must end before addRoute, which takes the same non-recursive mutex and would
      // deadlock.
      std::lock_guard lock(routesMutex_);
      if (hostRoutes_.count(key)) continue;
      if (int(hostRoutes_.size()) >= settings_.maxHostRoutes) {
        if (!hostRouteCapLogged_)
          net::log("the resolver's host routes reached their limit; no more are added");
        hostRouteCapLogged_ = true;
        continue;
      }
      hostRoutes_.insert(key);
    }
    if (nameRoute == Route::Node) {
      if (a.is_v6() && !options_.ipv6) continue;
      addRoute(RouteSpec{hostBlock(a), tunIndex_, std::nullopt});
    } else {
      const auto& via = a.is_v6() ? direct6_ : direct_;
      if (via) addRoute(RouteSpec{hostBlock(a), via->ifindex, via->gateway});
    }
  }
}

}  // namespace plenvik::core
