/*
 * Serves local HTTP and SOCKS5 proxy clients and carries each connection either through the node
 * or directly. The first loop accepts, may hand the socket to a less busy loop, and serve then
 * reads the request there. connect applies the rules and returns an Upstream, the client is
 * answered, and carry moves bytes until the end. Each shard pairs a loop with its node link and
 * keeps a table of open sockets, so that stopLoop can close them and thereby wake the coroutines
 * waiting on them. After long waits those coroutines test the shard's stopped flag.
 */
#include "proxy_mode.h"

#include "../proto/log.h"
#include "../proto/process.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace plenvik::core {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using net::Task;
using net::useTuple;

namespace {

// Bounds the read buffer, including any body bytes that arrive with the head. When it fills
// without a blank line the read fails, and the connection ends without an answer.
constexpr std::size_t kMaxHead = 16 * 1024;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `name` must be given in lower case, since only the line's part is lowered. A line without a
// colon matches nothing.
bool headerIs(const std::string& line, const char* name) {
  const auto colon = line.find(':');
  return colon != std::string::npos && lower(line.substr(0, colon)) == name;
}

// A request's head for the origin server: origin-form target, no proxy headers, and the
// connection closed after the answer (each proxied connection carries one request).
std::string originHead(const std::string& method, const std::string& path,
                       const std::string& version, const std::vector<std::string>& headers) {
  std::string out = method + " " + path + " " + version + "\r\n";
  for (const auto& h : headers) {
    // Connection and Keep-Alive go because a Connection line of our own follows; the proxy headers
    // concern only the client and this proxy.
    if (headerIs(h, "proxy-connection") || headerIs(h, "proxy-authorization") ||
        headerIs(h, "connection") || headerIs(h, "keep-alive"))
      continue;
    out += h + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

// Holds one of three outcomes of connect: an error text, a session with a target still to be
// opened, or a connected socket. In the second case `stream` stays null until openAndAnswer is
// called.
struct ProxyMode::Upstream {
  std::shared_ptr<net::Mux> mux;  // through the node: the session, until the stream is opened
  std::string target;
  std::shared_ptr<net::MuxStream> stream;
  std::shared_ptr<tcp::socket> socket;
  std::string error;
  bool ok() const { return error.empty(); }

  // Answers the client at once with `answer` (a short synchronous write; false when it
  // failed) and opens the stream through the node optimistically: the answer goes out first,
  // so that the client's next bytes are not held up by our send.
  bool openAndAnswer(tcp::socket& client, const std::string& answer, asio::io_context& relay) {
    asio::error_code ec;
    // With an empty answer nothing is written, so the call cannot fail and the stream is always
    // opened.
    if (!answer.empty()) asio::write(client, asio::buffer(answer), ec);
    if (ec) return false;
    stream = mux->openStream(target, &relay);
    return true;
  }
};

ProxyMode::ProxyMode(net::LoopPool& loops, std::vector<std::shared_ptr<NodeLink>> links,
                     std::shared_ptr<const Rules> rules, const CoreSettings& settings, bool ipv6)
    : rules_(std::move(rules)), settings_(settings), ipv6_(ipv6) {
  // Loop i gets link i, and the shorter list decides: four loops with three links give three
  // shards. Shards are held by pointer, so the references that coroutines keep stay valid while
  // the vector grows. start needs at least one.
  for (unsigned i = 0; i < loops.size() && i < links.size(); ++i) {
    auto shard = std::make_unique<Shard>();
    shard->io = &loops.at(i);
    shard->link = links[i];
    shards_.push_back(std::move(shard));
  }
}

bool ProxyMode::start(std::string& error) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(settings_.proxyAddress, ec);
  if (ec) {
    error = "proxy address " + settings_.proxyAddress + " is not an address";
    return false;
  }
  // Reads the shared `ec`, so it must run before another call overwrites the error.
  const auto fail = [&](std::uint16_t port) {
    error = "cannot listen on " + settings_.proxyAddress + ":" + std::to_string(port) + ": " +
            ec.message();
  };
  // One listener per port, on the first loop, which hands a connection on only where another
  // loop carries fewer (servingLoop). So while few connections are open, the steps of a new
  // one land on loops that are running anyway: a listener per loop (SO_REUSEPORT) spread them
  // over loops that had been idle for longest, and waking those is most of what a proxied
  // connection adds here.
  Shard& first = *shards_[0];
  const auto open = [&](std::uint16_t port) -> std::shared_ptr<tcp::acceptor> {
    auto a = std::make_shared<tcp::acceptor>(*first.io);
    const tcp::endpoint ep(address, port);
    a->open(ep.protocol(), ec);
    if (!ec) net::closeOnExec(a->native_handle());
    // Must come before bind, to have an effect on it: on Linux a restart can then take the port
    // again while old connections are still in TIME_WAIT.
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(1024, ec);
    if (ec) {
      fail(port);
      return nullptr;
    }
    return a;
  };
  first.http = open(settings_.httpPort);
  // Both ports or none: if the second cannot be opened, the first is closed again and the caller
  // gets the error already stored.
  if (first.http) first.socks = open(settings_.socksPort);
  if (!first.socks) {
    if (first.http) first.http->close(ec);
    first.http.reset();
    return false;
  }
  asio::co_spawn(*first.io, acceptLoop(first, first.http, false), asio::detached);
  asio::co_spawn(*first.io, acceptLoop(first, first.socks, true), asio::detached);
  return true;
}

// Sets the flag only. A pending accept is not cancelled here; the accept loops test the flag
// between connections, and stopLoop closes the acceptors.
void ProxyMode::stopListening() { stopped_ = true; }

// Works on the shard's sockets and table without a lock, so it belongs on that shard's loop. An
// index past the shards is ignored, as there can be more loops than links.
void ProxyMode::stopLoop(unsigned i) {
  if (i >= shards_.size()) return;
  Shard& shard = *shards_[i];
  // Set before the closes, so that every coroutine they wake finds it.
  shard.stopped = true;
  asio::error_code ec;
  if (shard.http) shard.http->close(ec);
  if (shard.socks) shard.socks->close(ec);
  // The table is taken out first, so that entries removed by ending connections cannot disturb the
  // iteration. Entries whose socket is gone already fail to lock and are passed over.
  auto open = std::move(shard.open);
  shard.open.clear();
  for (auto& [id, weak] : open)
    if (auto s = weak.lock()) s->close(ec);
}

// The table does not keep a socket alive. Ids are counted up per shard, so a late untrack cannot
// hit another connection's entry.
std::uint64_t ProxyMode::track(Shard& shard, const std::shared_ptr<tcp::socket>& s) {
  const std::uint64_t id = shard.nextId++;
  shard.open[id] = s;
  return id;
}

// Strictly fewer is required, so a tie stays on the accepting loop: counts 2, 2, 1 accepted on the
// first go to the third, while 1, 1, 1 stay. Relaxed loads suffice, because the counts only guide
// the choice and no other data depends on them.
ProxyMode::Shard& ProxyMode::servingLoop(Shard& accepting) {
  Shard* best = &accepting;
  for (auto& s : shards_)
    if (s->connections.load(std::memory_order_relaxed) <
        best->connections.load(std::memory_order_relaxed))
      best = s.get();
  return *best;
}

Task<void> ProxyMode::acceptLoop(Shard& shard, std::shared_ptr<tcp::acceptor> acceptor,
                                 bool socks) {
  auto self = shared_from_this();
  while (!stopped_ && !shard.stopped) {
    auto client = std::make_shared<tcp::socket>(*shard.io);
    auto [ec] = co_await acceptor->async_accept(*client, useTuple);
    if (ec) {
      if (stopped_ || shard.stopped || ec == asio::error::operation_aborted) break;
      continue;  // for example too many open files: the next accept may succeed
    }
    net::closeOnExec(client->native_handle());
    client->set_option(tcp::no_delay(true), ec);
    // Served where it was accepted (no hand-over on a new connection's way), unless another
    // loop carries fewer connections: then the streams stay spread over the sessions.
    Shard& serving = servingLoop(shard);
    // Counted before the hand-over, so that the next accept already sees it. serve takes it off at
    // the end; each failure path below must do so itself.
    serving.connections.fetch_add(1, std::memory_order_relaxed);
    if (&serving != &shard) {
      // The protocol is read before release, because the socket no longer has the descriptor
      // afterwards and assign needs both.
      const auto protocol = client->local_endpoint(ec).protocol();
      const int fd = ec ? -1 : client->release(ec);
      if (ec || fd < 0) {
        serving.connections.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      client = std::make_shared<tcp::socket>(*serving.io);
      client->assign(protocol, fd, ec);
      // release gave up ownership and assign did not take it, so the descriptor has to be closed
      // by hand.
      if (ec) {
        ::close(fd);
        serving.connections.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
    }
    asio::co_spawn(*serving.io, serve(serving, client, socks), asio::detached);
  }
}

Task<void> ProxyMode::serve(Shard& shard, std::shared_ptr<tcp::socket> client, bool socks) {
  auto self = shared_from_this();
  // The shard may have been stopped between the spawn and this first step; the count is still
  // taken off below.
  if (!shard.stopped) {
    if (socks)
      co_await serveSocks(shard, client);
    else
      co_await serveHttp(shard, client);
  }
  shard.connections.fetch_sub(1, std::memory_order_relaxed);
}

// Picks the route in order: a rule for the literal address or the name, then a rule for the name's
// resolved address, then the fallback. Failures come back as text in `error`, and the caller
// answers the client.
Task<ProxyMode::Upstream> ProxyMode::connect(Shard& shard, std::string host, std::uint16_t port) {
  Upstream up;
  asio::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  const bool isLiteral = !ec;
  std::optional<Route> route = isLiteral ? rules_->byAddress(literal) : rules_->byName(host);
  tcp::resolver::results_type resolved;
  // A name is looked up here only if address rules exist and no domain rule has decided, so
  // otherwise a name bound for the node causes no local query.
  if (!route && !isLiteral && rules_->hasAddressRules()) {
    // The address rules decide a name that no domain rule matched, by its first address.
    tcp::resolver resolver(*shard.io);
    auto [rec, results] =
        co_await resolver.async_resolve(ipv6_ ? tcp::v6() : tcp::v4(), host, std::to_string(port),
                                        tcp::resolver::numeric_service, useTuple);
    // With IPv6 on, IPv4 is asked only when the IPv6 lookup brings nothing. If both fail, the
    // route stays open and the fallback applies.
    if (ipv6_ && (rec || results.empty())) {
      auto [rec4, results4] = co_await resolver.async_resolve(
          tcp::v4(), host, std::to_string(port), tcp::resolver::numeric_service, useTuple);
      rec = rec4;
      results = results4;
    }
    if (!rec && !results.empty()) {
      resolved = results;
      route = rules_->byAddress(results.begin()->endpoint().address());
    }
  }
  const Route chosen = route.value_or(rules_->fallback());

  if (chosen == Route::Node) {
    auto mux = co_await shard.link->session(std::chrono::milliseconds(settings_.connectWaitMs));
    if (!mux) {
      // serveSocks recognises this case by the text's beginning, "no node session", so the two
      // must change together.
      up.error = "no node session (" + shard.link->state() + ")";
      co_return up;
    }
    // Opened optimistically (openAndAnswer): a refusal from the node then resets the client's
    // connection.
    up.mux = mux;
    // The name goes to the node as the client gave it, even if it was resolved above for the
    // rules.
    up.target = net::joinTarget(host, port);
    co_return up;
  }

  // Addresses found for the rules are used again, which saves a second lookup. A literal is
  // wrapped in the same result type, so that the code below has one form to handle.
  if (resolved.empty()) {
    tcp::resolver resolver(*shard.io);
    if (isLiteral) {
      resolved = tcp::resolver::results_type::create(tcp::endpoint(literal, port), host,
                                                     std::to_string(port));
    } else {
      auto [rec, results] = co_await resolver.async_resolve(
          host, std::to_string(port), tcp::resolver::numeric_service, useTuple);
      if (rec) {
        up.error = "cannot resolve " + host + ": " + rec.message();
        co_return up;
      }
      resolved = results;
    }
  }
  up.socket = std::make_shared<tcp::socket>(*shard.io);
  // Tracked during the attempt, so that stopLoop can close a connect in progress.
  const std::uint64_t id = track(shard, up.socket);
  asio::steady_timer timer(*shard.io, std::chrono::seconds{10});
  std::vector<tcp::endpoint> endpoints;
  for (const auto& e : resolved) {
    // The test is made on the unmapped address, so that an IPv4 address in IPv6 form is kept when
    // IPv6 is off.
    if (!ipv6_ && net::unmapped(e.endpoint().address()).is_v6()) continue;
    endpoints.push_back(e.endpoint());
  }
  if (endpoints.empty()) {
    untrack(shard, id);
    up.error = "no usable address for " + host;
    co_return up;
  }
  auto result =
      co_await (asio::async_connect(*up.socket, endpoints, useTuple) || timer.async_wait(useTuple));
  untrack(shard, id);
  // Index 1 means the timer finished first; the connect has been cancelled by then.
  if (result.index() == 1)
    up.error = "connect to " + host + " timed out";
  else if (auto [cec, ep] = std::get<0>(result); cec)
    up.error = "connect to " + host + ": " + cec.message();
  if (up.ok()) {
    net::closeOnExec(up.socket->native_handle());
    up.socket->set_option(tcp::no_delay(true), ec);
  }
  co_return up;
}

// `initial` holds bytes already read from the client, or a rewritten request, and must reach the
// other side before anything read from now on. So it is sent in full before the relay starts.
Task<void> ProxyMode::carry(Shard& shard, std::shared_ptr<tcp::socket> client, Upstream& up,
                            std::string initial) {
  const std::uint64_t clientId = track(shard, client);
  if (up.stream) {
    std::size_t at = 0;
    while (at < initial.size()) {
      const std::size_t credit = co_await up.stream->credit();
      // No credit after the wait means that nothing more can be sent, so the rest is dropped and
      // the relay deals with the stream's end.
      if (!credit) break;
      at += up.stream->send(reinterpret_cast<const std::uint8_t*>(initial.data()) + at,
                            std::min(credit, initial.size() - at));
    }
    co_await net::relay(*client, up.stream);
  } else {
    const std::uint64_t upId = track(shard, up.socket);
    bool ok = true;
    if (!initial.empty()) {
      auto [wec, wn] = co_await asio::async_write(*up.socket, asio::buffer(initial), useTuple);
      ok = !wec;
    }
    if (ok) co_await net::splice(*client, *up.socket);
    untrack(shard, upId);
    asio::error_code ec;
    up.socket->close(ec);
  }
  untrack(shard, clientId);
  asio::error_code ec;
  client->close(ec);
}

// The caller must cancel the timer once the request is read, or it would close a working
// connection. Dropping the last pointer cancels it too, which covers the early returns.
std::shared_ptr<asio::steady_timer> ProxyMode::headDeadline(Shard& shard,
                                                            std::shared_ptr<tcp::socket> client) {
  // A client that does not finish its request head in time holds nothing of ours for longer.
  auto timer = std::make_shared<asio::steady_timer>(
      *shard.io, std::chrono::milliseconds(settings_.headTimeoutMs));
  // Weak, so that a waiting timer does not hold the socket of a client that has gone.
  std::weak_ptr<tcp::socket> weak = client;
  timer->async_wait([weak](asio::error_code ec) {
    auto c = weak.lock();
    if (ec || !c) return;
    asio::error_code closed;
    c->close(closed);
  });
  return timer;
}

Task<void> ProxyMode::serveHttp(Shard& shard, std::shared_ptr<tcp::socket> client) {
  const std::uint64_t id = track(shard, client);
  std::string buffer;
  const auto deadline = headDeadline(shard, client);
  auto [rec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer, kMaxHead),
                                                  "\r\n\r\n", useTuple);
  deadline->cancel();
  untrack(shard, id);
  if (rec) co_return;
  const std::string head = buffer.substr(0, n);
  // The read may go past the blank line: n counts only up to its end, and what follows is the
  // start of a body or of tunnelled data.
  std::string rest = buffer.substr(n);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  // The text lives in this coroutine's frame until the write is done, so the buffer stays valid.
  const auto reply = [&](const char* status) -> Task<void> {
    const std::string text =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(text), useTuple);
  };
  if (lines.empty()) {
    co_await reply("400 Bad Request");
    co_return;
  }
  const std::string& requestLine = lines[0];
  const auto sp1 = requestLine.find(' ');
  // The target is what lies between the first and the last space. With a single space, as in "GET
  // /x", both positions are equal and the request is refused.
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    co_await reply("400 Bad Request");
    co_return;
  }
  const std::string method = requestLine.substr(0, sp1);
  const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = requestLine.substr(sp2 + 1);
  const std::vector<std::string> headers(lines.begin() + 1, lines.end());

  std::string host;
  std::uint16_t port = 0;
  std::string initial;
  const bool tunnel = method == "CONNECT";
  if (tunnel) {
    auto t = net::splitTarget(target);
    if (!t) {
      co_await reply("400 Bad Request");
      co_return;
    }
    host = t->first;
    port = t->second;
    // A client may send its first tunnel bytes without waiting for the answer; they are passed on
    // first.
    initial = std::move(rest);
  } else {
    // A plain request must name the full URL; a bare path or another scheme gets a 400.
    if (lower(target.substr(0, 7)) != "http://") {
      co_await reply("400 Bad Request");
      co_return;
    }
    const auto slash = target.find('/', 7);
    const std::string authority =
        target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    auto t = net::splitTarget(authority);
    // Tried again with the HTTP default, so "a.example" becomes "a.example:80".
    if (!t) t = net::splitTarget(authority + ":80");
    if (!t) {
      co_await reply("400 Bad Request");
      co_return;
    }
    host = t->first;
    port = t->second;
    initial = originHead(method, path, version, headers) + rest;
  }
  // connect recognises an address only without brackets: "[::1]" becomes "::1".
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  Upstream up = co_await connect(shard, host, port);
  if (shard.stopped) co_return;
  if (!up.ok()) {
    net::log("proxy: ", host, ":", port, " not reached: ", up.error);
    co_await reply("502 Bad Gateway");
    co_return;
  }
  static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (tunnel && up.mux) {
    // The client hears success before the node has answered, which saves a round trip; a later
    // refusal can no longer become a 502.
    if (!up.openAndAnswer(*client, established, *shard.io)) co_return;
  } else if (tunnel) {
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(established), useTuple);
    if (wec) co_return;
  } else if (up.mux) {
    // A plain request goes out with the open; the client has been answered nothing yet, so a
    // refusal can still be a 502.
    up.openAndAnswer(*client, {}, *shard.io);
    // Sends what the stream accepts at once and keeps the remainder for carry, so no byte goes out
    // twice. Then the node's verdict is awaited; an empty text means that the stream is open.
    initial.erase(
        0, up.stream->send(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size()));
    const std::string refused = co_await up.stream->opened();
    if (shard.stopped) co_return;
    if (!refused.empty()) {
      net::log("proxy: ", host, ":", port, " not reached: ", refused);
      co_await reply("502 Bad Gateway");
      co_return;
    }
  }
  co_await carry(shard, client, up, std::move(initial));
}

// Reads the SOCKS5 exchange in exact lengths, with one deadline over the whole of it. The socket
// is tracked meanwhile, so every early return has to untrack it.
Task<void> ProxyMode::serveSocks(Shard& shard, std::shared_ptr<tcp::socket> client) {
  const std::uint64_t id = track(shard, client);
  const auto deadline = headDeadline(shard, client);
  std::uint8_t head[2];
  auto [e1, n1] = co_await asio::async_read(*client, asio::buffer(head), useTuple);
  if (e1 || head[0] != 5 || head[1] == 0) {
    untrack(shard, id);
    co_return;
  }
  std::vector<std::uint8_t> methods(head[1]);
  auto [e2, n2] = co_await asio::async_read(*client, asio::buffer(methods), useTuple);
  // Method 0 is "no authentication", the only one accepted; 255 tells the client that none of its
  // methods will do.
  const bool noAuth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  const std::uint8_t choice[2] = {5, std::uint8_t(noAuth ? 0 : 0xFF)};
  auto [e3, n3] = co_await asio::async_write(*client, asio::buffer(choice), useTuple);
  if (e2 || e3 || !noAuth) {
    untrack(shard, id);
    co_return;
  }
  std::uint8_t req[4];
  auto [e4, n4] = co_await asio::async_read(*client, asio::buffer(req), useTuple);
  if (e4 || req[0] != 5) {
    untrack(shard, id);
    co_return;
  }
  const auto answer = [&](std::uint8_t code) -> Task<bool> {
    const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    auto [ec, n] = co_await asio::async_write(*client, asio::buffer(r), useTuple);
    co_return !ec;
  };
  std::string host;
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b{};
    auto [ec, n] = co_await asio::async_read(*client, asio::buffer(b), useTuple);
    if (ec) {
      untrack(shard, id);
      co_return;
    }
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b{};
    auto [ec, n] = co_await asio::async_read(*client, asio::buffer(b), useTuple);
    if (ec) {
      untrack(shard, id);
      co_return;
    }
    host = asio::ip::address_v6(b).to_string();
  } else if (req[3] == 3) {
    std::uint8_t len = 0;
    auto [ec, n] = co_await asio::async_read(*client, asio::buffer(&len, 1), useTuple);
    if (ec || len == 0) {
      untrack(shard, id);
      co_return;
    }
    // The string's size tells the read how many bytes to take, so it is set first. The length is a
    // single byte, so a name has at most 255.
    host.resize(len);
    auto [ec2, n2b] = co_await asio::async_read(*client, asio::buffer(host), useTuple);
    if (ec2) {
      untrack(shard, id);
      co_return;
    }
  } else {
    co_await answer(8);  // address type not supported
    untrack(shard, id);
    co_return;
  }
  std::uint8_t portBytes[2];
  auto [e5, n5] = co_await asio::async_read(*client, asio::buffer(portBytes), useTuple);
  deadline->cancel();
  untrack(shard, id);
  if (e5) co_return;
  // The port comes high byte first: 1 and 187 give 443.
  const std::uint16_t port = std::uint16_t(portBytes[0] << 8 | portBytes[1]);
  // Judged only after the whole request has been read, so the address and port are not left unread
  // when the answer goes out.
  if (req[1] != 1) {
    co_await answer(7);  // only CONNECT
    co_return;
  }
  Upstream up = co_await connect(shard, host, port);
  if (shard.stopped) co_return;
  if (!up.ok()) {
    net::log("socks: ", host, ":", port, " not reached: ", up.error);
    // Code 1 is a general failure, here a missing node session; 5 stands for every other failure
    // to connect.
    co_await answer(up.error.rfind("no node session", 0) == 0 ? 1 : 5);
    co_return;
  }
  if (up.mux) {
    // The same ten bytes as answer(0). They are listed one by one because a string built from a
    // literal would end at the first zero.
    const std::string success{'\5', '\0', '\0', '\1', '\0', '\0', '\0', '\0', '\0', '\0'};
    if (!up.openAndAnswer(*client, success, *shard.io)) co_return;
  } else if (!co_await answer(0)) {
    co_return;
  }
  // Nothing to send ahead: the exact reads above took no byte beyond the request.
  co_await carry(shard, client, up, {});
}

}  // namespace plenvik::core
