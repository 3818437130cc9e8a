// plenvik-netlab: the small servers and the client that the tunnel tests and benchmarks run
// inside their network namespaces.
//
//   plenvik-netlab web --listen ADDR --port N [--log FILE] [--threads N]
//       GET /whoami: the address the request came from; GET /bytes/N: N bytes;
//       GET /pattern/N?seed=S: N bytes of the pattern of seed S (see patternByte);
//       POST /sink (with Content-Length): reads the body and answers "ok N" when it is the
//       pattern of ?seed=S, else "bad at OFFSET".
//       Every request is logged as "<peer> <host> <path>".
//   plenvik-netlab dns --listen ADDR [--port 53] --record NAME=ADDR ... [--log FILE]
//       Answers A and AAAA questions for its records; logs "<peer> <name> <type>".
//   plenvik-netlab tls --listen ADDR [--port 443] --host NAME --ca-cert F --ca-key F
//       [--delay-ms N] [--log FILE] [--ready FILE]
//       A TLS server with a certificate for NAME issued from the CA at start: each connection
//       waits N ms, runs the handshake and is closed (nothing else is read or written); logs
//       "<peer> connected", then "<peer> handshake ok" or "<peer> failed <reason>" (a client
//       that closes at once after its side of the handshake shows as "stream truncated").
//       Writes FILE once it listens.
//   plenvik-netlab fetch URL [--http-proxy H:P | --connect-proxy H:P | --socks H:P] [--resolver
//   ADDR]
//       [--parallel N] [--repeat N] [--timeout S] [--upload N] [--stall-after N]
//       Prints one JSON object: status, bytes, body (the first 256 bytes), seconds, sha256 (of
//       the body, with --sha256), with --parallel "each" request's status, bytes, body, error
//       and sha256, and with --repeat the per-request latencies (median and p99 in ms). The body
//       ends at its Content-Length. With --parallel the requests carry seed=1..N (a pattern URL
//       gives each its own bytes). --upload N posts N bytes of the URL's pattern as the body.
//       --stall-after N reads N bytes of the body, prints {"stalled": N} and reads no more
//       until standard input ends.
//   plenvik-netlab hold --socks H:P --count N URL
//       Opens N connections through the proxy, prints "held N", keeps them until stdin ends.
//   plenvik-netlab resolve NAME --resolver ADDR [--type A|AAAA]
//       Prints the addresses of the answer, one a line ("servfail" when the server failed).

#include "../../core/proto/addr.h"
#include "../../core/proto/dns.h"
#include "../../core/proto/mux.h"
#include "../hive/certs.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::map<std::string, std::vector<std::string>> parseArgs(int argc, char** argv, int from,
                                                          std::vector<std::string>& positional) {
  std::map<std::string, std::vector<std::string>> out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sha256")  // the one flag without a value
      out[a].push_back("1");
    else if (a.rfind("--", 0) == 0 && i + 1 < argc)
      out[a].push_back(argv[++i]);
    else
      positional.push_back(a);
  }
  return out;
}

std::string one(const std::map<std::string, std::vector<std::string>>& m, const std::string& k,
                const std::string& d = "") {
  const auto it = m.find(k);
  return it == m.end() || it->second.empty() ? d : it->second.back();
}

struct Logger {
  std::mutex mutex;
  std::ofstream out;
  void line(const std::string& s) {
    std::lock_guard lock(mutex);
    if (out.is_open()) {
      out << s << "\n";
      out.flush();
    }
  }
};

// ---- the pattern: deterministic bytes per (seed, offset), so that a receiver can tell a
// byte that is out of place or wrong.

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Writes the pattern's bytes [offset, offset + n) of `seed`.
void fillPattern(std::uint64_t seed, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t at = offset + i;
    const std::uint64_t word = mix(seed * 0x100000001B3ull ^ (at >> 3));
    for (std::size_t b = at & 7; b < 8 && i < n; ++b, ++i) out[i] = std::uint8_t(word >> (b * 8));
  }
}

// The first offset where `data` differs from the pattern, or npos.
std::size_t patternMismatch(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* data,
                            std::size_t n) {
  std::uint8_t expect[4096];
  for (std::size_t done = 0; done < n;) {
    const std::size_t part = std::min(n - done, sizeof expect);
    fillPattern(seed, offset + done, expect, part);
    if (std::memcmp(expect, data + done, part) != 0)
      for (std::size_t i = 0; i < part; ++i)
        if (expect[i] != data[done + i]) return done + i;
    done += part;
  }
  return std::string::npos;
}

std::uint64_t queryNumber(const std::string& path, const std::string& key) {
  const auto q = path.find('?');
  if (q == std::string::npos) return 0;
  const auto at = path.find(key + "=", q);
  return at == std::string::npos ? 0
                                 : std::strtoull(path.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string hexDigest(const unsigned char* md) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// ---- web

asio::awaitable<void> webClient(tcp::socket socket, Logger& log) {
  asio::error_code ec;
  const std::string peer = plenvik::net::unmapped(socket.remote_endpoint(ec).address()).to_string();
  socket.set_option(tcp::no_delay(true), ec);
  std::string buf;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf, 16384),
                                                  "\r\n\r\n", plenvik::net::useTuple);
  if (rec) co_return;
  const std::string head = buf.substr(0, n);
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const auto end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    if (line.size() > 5 && (line.rfind("Host:", 0) == 0 || line.rfind("host:", 0) == 0))
      host = plenvik::net::trimmed(line.substr(5));
    at = end;
  }
  log.line(peer + " " + host + " " + path);
  std::string body;
  std::size_t bulk = 0;
  bool pattern = false;
  const std::uint64_t seed = queryNumber(path, "seed");
  if (path == "/whoami") {
    body = peer;
  } else if (path.rfind("/bytes/", 0) == 0) {
    bulk = std::stoull(path.substr(7));
  } else if (path.rfind("/pattern/", 0) == 0) {
    bulk = std::stoull(path.substr(9));
    pattern = true;
  } else if (path.rfind("/sink", 0) == 0) {
    // The request's body, checked against the pattern as it comes.
    std::size_t length = 0;
    const auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoull(head.substr(cl + 16));
    std::vector<std::uint8_t> chunk(256 * 1024);
    std::size_t have = buf.size() - n, mismatch = std::string::npos;
    if (have)
      mismatch =
          patternMismatch(seed, 0, reinterpret_cast<const std::uint8_t*>(buf.data() + n), have);
    while (have < length) {
      auto [e, r] = co_await socket.async_read_some(
          asio::buffer(chunk.data(), std::min(chunk.size(), length - have)),
          plenvik::net::useTuple);
      if (e) co_return;
      if (mismatch == std::string::npos) {
        const auto at = patternMismatch(seed, have, chunk.data(), r);
        if (at != std::string::npos) mismatch = have + at;
      }
      have += r;
    }
    body = mismatch == std::string::npos ? "ok " + std::to_string(have)
                                         : "bad at " + std::to_string(mismatch);
  } else {
    body = "netlab";
  }
  const std::size_t length = bulk ? bulk : body.size();
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
      "\r\nConnection: close\r\n\r\n" + body;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), plenvik::net::useTuple);
  if (wec) co_return;
  static const std::vector<char> chunk(256 * 1024, 'x');
  std::vector<std::uint8_t> patterned(pattern ? 256 * 1024 : 0);
  std::uint64_t offset = 0;
  while (bulk > 0) {
    const std::size_t part = std::min(bulk, chunk.size());
    const void* data = chunk.data();
    if (pattern) {
      fillPattern(seed, offset, patterned.data(), part);
      data = patterned.data();
    }
    auto [ec2, w] =
        co_await asio::async_write(socket, asio::buffer(data, part), plenvik::net::useTuple);
    if (ec2) co_return;
    bulk -= part;
    offset += part;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Drain until the client closes, so that the last bytes are not reset away.
  char sink[512];
  for (;;) {
    auto [e, r] = co_await socket.async_read_some(asio::buffer(sink), plenvik::net::useTuple);
    if (e) break;
  }
}

int web(const std::map<std::string, std::vector<std::string>>& o) {
  Logger log;
  if (!one(o, "--log").empty()) log.out.open(one(o, "--log"), std::ios::app);
  // Each thread has its own loop and listener on the same port (the kernel spreads the
  // connections), so that the server is not the bottleneck of parallel downloads.
  const int threads = std::max(1, std::stoi(one(o, "--threads", "1")));
  const tcp::endpoint ep(asio::ip::make_address(one(o, "--listen", "0.0.0.0")),
                         std::uint16_t(std::stoi(one(o, "--port", "80"))));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      asio::io_context io(1);
      tcp::acceptor acceptor(io);
      acceptor.open(ep.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      const int on = 1;
      setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      acceptor.bind(ep);
      acceptor.listen();
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (;;) {
              auto [ec, s] = co_await acceptor.async_accept(plenvik::net::useTuple);
              if (ec) continue;
              asio::co_spawn(io, webClient(std::move(s), log), asio::detached);
            }
          },
          asio::detached);
      io.run();
    });
  for (auto& w : workers) w.join();
  return 0;
}

// ---- dns

int dns(const std::map<std::string, std::vector<std::string>>& o) {
  Logger log;
  if (!one(o, "--log").empty()) log.out.open(one(o, "--log"), std::ios::app);
  std::map<std::string, std::vector<asio::ip::address>> records;
  if (auto it = o.find("--record"); it != o.end())
    for (const auto& r : it->second) {
      const auto eq = r.find('=');
      if (eq == std::string::npos) continue;
      if (auto a = plenvik::net::parseAddress(r.substr(eq + 1)))
        records[r.substr(0, eq)].push_back(*a);
    }
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address(one(o, "--listen", "0.0.0.0")),
                                       std::uint16_t(std::stoi(one(o, "--port", "53")))));
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    std::vector<std::uint8_t> q(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    const auto question = plenvik::net::parseDnsQuestion(q);
    if (!question) continue;
    log.line(from.address().to_string() + " " + question->name + " " +
             (question->type == plenvik::net::kDnsAAAA ? "AAAA" : "A"));
    const auto it = records.find(question->name);
    const auto answer = it == records.end() ? plenvik::net::dnsEmptyAnswer(q, 3)
                                            : plenvik::net::dnsBuildAnswer(q, it->second, 60);
    socket.send_to(asio::buffer(answer), from, 0, ec);
  }
}

// ---- tls

// One TLS peer: waits the added delay, runs the server handshake, then closes (nothing is
// read or written after it: a reachability probe only times the handshake).
asio::awaitable<void> tlsClient(tcp::socket socket, asio::ssl::context& context,
                                std::chrono::milliseconds delay, Logger& log) {
  asio::error_code ec;
  const std::string peer = plenvik::net::unmapped(socket.remote_endpoint(ec).address()).to_string();
  socket.set_option(tcp::no_delay(true), ec);
  log.line(peer + " connected");
  if (delay.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), delay);
    co_await timer.async_wait(plenvik::net::useTuple);
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  auto [handshake] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, plenvik::net::useTuple);
  log.line(peer + " " +
           (handshake ? "failed " + handshake.message() : std::string("handshake ok")));
  stream.lowest_layer().close(ec);
}

int tls(const std::map<std::string, std::vector<std::string>>& o) {
  Logger log;
  if (!one(o, "--log").empty()) log.out.open(one(o, "--log"), std::ios::app);
  const plenvik::hive::Pem ca{plenvik::hive::readFile(one(o, "--ca-cert")),
                              plenvik::hive::readFile(one(o, "--ca-key"))};
  const plenvik::hive::Pem leaf = plenvik::hive::issue(ca, one(o, "--host", "localhost"), {});
  if (leaf.cert.empty()) {
    std::cerr << "plenvik-netlab tls: cannot issue a certificate from the CA\n";
    return 1;
  }
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(leaf.cert));
  context.use_private_key(asio::buffer(leaf.key), asio::ssl::context::pem);
  const auto delay = std::chrono::milliseconds(std::stoi(one(o, "--delay-ms", "0")));
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(one(o, "--listen", "0.0.0.0")),
                                           std::uint16_t(std::stoi(one(o, "--port", "443")))));
  if (!one(o, "--ready").empty()) std::ofstream(one(o, "--ready")) << "ready\n";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(plenvik::net::useTuple);
          if (ec) continue;
          asio::co_spawn(io, tlsClient(std::move(s), context, delay, log), asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

// ---- client side

std::vector<asio::ip::address> resolveVia(const std::string& resolver, const std::string& name,
                                          std::uint16_t type, bool& servfail) {
  servfail = false;
  asio::io_context io;
  udp::socket s(io);
  const udp::endpoint server(asio::ip::make_address(resolver), 53);
  s.open(server.protocol());
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint16_t id =
      std::uint16_t(std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFF);
  const auto q = plenvik::net::dnsBuildQuery(name, type, id);
  for (int attempt = 0; attempt < 2; ++attempt) {
    s.send_to(asio::buffer(q), server);
    std::vector<std::uint8_t> buf(4096);
    udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    buf.resize(n);
    if (plenvik::net::dnsId(buf) != id) continue;
    servfail = n >= 4 && (buf[3] & 0x0F) == 2;
    return plenvik::net::dnsAnswerAddresses(buf);
  }
  servfail = true;
  return {};
}

struct Url {
  std::string host, path;
  std::uint16_t port = 80;
};

std::optional<Url> parseUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  Url u;
  const auto slash = url.find('/', 7);
  std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  u.path = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    u.port = std::uint16_t(std::stoi(authority.substr(colon + 1)));
    authority.resize(colon);
  }
  u.host = authority;
  return u;
}

struct Options {
  std::string httpProxy, connectProxy, socks, resolver;
  int timeout = 20;
  std::uint64_t upload = 0;      // bytes of the pattern to post
  std::int64_t stallAfter = -1;  // stop reading after this many body bytes
  bool sha256 = false;
};

struct FetchResult {
  int status = 0;
  std::uint64_t bytes = 0;
  std::string body, error, sha256;
};

tcp::endpoint endpointOf(const std::string& hostPort) {
  const auto t = plenvik::net::splitTarget(hostPort);
  if (!t) throw std::runtime_error("bad address " + hostPort);
  return tcp::endpoint(asio::ip::make_address(t->first), t->second);
}

// Opens a connection to the URL's host, through the chosen proxy, ready for the request.
// `absolute` is set when the request must name the whole URL (a plain HTTP proxy).
tcp::socket openConnection(asio::io_context& io, const Url& u, const Options& o, bool& absolute) {
  tcp::socket s(io);
  absolute = false;
  timeval tv{o.timeout, 0};
  const auto limit = [&] {
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };
  if (!o.httpProxy.empty()) {
    s.connect(endpointOf(o.httpProxy));
    limit();
    absolute = true;
    return s;
  }
  if (!o.connectProxy.empty()) {
    s.connect(endpointOf(o.connectProxy));
    limit();
    const std::string req = "CONNECT " + u.host + ":" + std::to_string(u.port) +
                            " HTTP/1.1\r\nHost: " + u.host + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n");
    std::string line;
    std::istream is(&head);
    std::getline(is, line);
    if (line.find(" 200 ") == std::string::npos)
      throw std::runtime_error("proxy refused: " + plenvik::net::trimmed(line));
    return s;
  }
  if (!o.socks.empty()) {
    s.connect(endpointOf(o.socks));
    limit();
    const std::uint8_t hello[3] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    std::uint8_t choice[2];
    asio::read(s, asio::buffer(choice));
    if (choice[1] != 0) throw std::runtime_error("socks: no method");
    std::vector<std::uint8_t> req = {5, 1, 0, 3, std::uint8_t(u.host.size())};
    req.insert(req.end(), u.host.begin(), u.host.end());
    req.push_back(std::uint8_t(u.port >> 8));
    req.push_back(std::uint8_t(u.port));
    asio::write(s, asio::buffer(req));
    std::uint8_t reply[10];
    asio::read(s, asio::buffer(reply));
    if (reply[1] != 0)
      throw std::runtime_error("socks: refused with code " + std::to_string(reply[1]));
    return s;
  }
  std::optional<asio::ip::address> address = plenvik::net::parseAddress(u.host);
  if (!address && !o.resolver.empty()) {
    bool servfail = false;
    const auto found = resolveVia(o.resolver, u.host, plenvik::net::kDnsA, servfail);
    if (found.empty()) throw std::runtime_error("cannot resolve " + u.host);
    address = found.front();
  }
  if (address) {
    s.connect(tcp::endpoint(*address, u.port));
  } else {
    tcp::resolver r(io);
    asio::connect(s, r.resolve(u.host, std::to_string(u.port)));
  }
  limit();
  return s;
}

FetchResult fetchOnce(const Url& u, const Options& o) {
  FetchResult r;
  try {
    asio::io_context io;
    bool absolute = false;
    tcp::socket s = openConnection(io, u, o, absolute);
    s.set_option(tcp::no_delay(true));
    const std::string target =
        absolute ? "http://" + u.host + ":" + std::to_string(u.port) + u.path : u.path;
    std::string req = std::string(o.upload ? "POST " : "GET ") + target +
                      " HTTP/1.1\r\nHost: " + u.host + "\r\nConnection: close\r\n";
    if (o.upload) req += "Content-Length: " + std::to_string(o.upload) + "\r\n";
    req += "\r\n";
    asio::write(s, asio::buffer(req));
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::uint64_t sent = 0; sent < o.upload;) {
      const std::size_t part = std::size_t(std::min<std::uint64_t>(buf.size(), o.upload - sent));
      fillPattern(queryNumber(u.path, "seed"), sent, buf.data(), part);
      asio::write(s, asio::buffer(buf.data(), part));
      sent += part;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::string head;
    bool inBody = false;
    std::int64_t length = -1;  // Content-Length, when the answer has one
    const auto take = [&](const std::uint8_t* p, std::size_t n) {
      if (length >= 0)
        n = std::size_t(std::min<std::int64_t>(std::int64_t(n), length - std::int64_t(r.bytes)));
      if (o.stallAfter >= 0)
        n = std::size_t(
            std::min<std::int64_t>(std::int64_t(n), o.stallAfter - std::int64_t(r.bytes)));
      r.bytes += n;
      if (o.sha256) EVP_DigestUpdate(sha.get(), p, n);
      if (r.body.size() < 256)
        r.body.append(reinterpret_cast<const char*>(p),
                      std::min<std::size_t>(n, 256 - r.body.size()));
    };
    const auto done = [&] {
      return inBody && ((length >= 0 && std::int64_t(r.bytes) >= length) ||
                        (o.stallAfter >= 0 && std::int64_t(r.bytes) >= o.stallAfter));
    };
    while (!done()) {
      asio::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (n == 0 && ec) {
        if (ec != asio::error::eof || (length >= 0 && std::int64_t(r.bytes) < length))
          r.error = ec == asio::error::eof ? "closed before the end of the body" : ec.message();
        break;
      }
      if (inBody) {
        take(buf.data(), n);
        continue;
      }
      head.append(reinterpret_cast<const char*>(buf.data()), n);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      const auto sp = head.find(' ');
      r.status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
      if (const auto cl = head.find("Content-Length: "); cl != std::string::npos && cl < end)
        length = std::atoll(head.c_str() + cl + 16);
      const std::string rest = head.substr(end + 4);
      take(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    }
    if (o.sha256) {
      unsigned char md[SHA256_DIGEST_LENGTH];
      EVP_DigestFinal_ex(sha.get(), md, nullptr);
      r.sha256 = hexDigest(md);
    }
    if (o.stallAfter >= 0 && r.error.empty()) {
      // The connection stays open, unread, until standard input ends.
      std::printf("{\"stalled\":%llu}\n", static_cast<unsigned long long>(r.bytes));
      std::fflush(stdout);
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// The URL of the i-th of parallel requests: its own seed.
Url withSeed(Url u, int i) {
  if (u.path.find("seed=") != std::string::npos) return u;
  u.path += (u.path.find('?') == std::string::npos ? "?seed=" : "&seed=") + std::to_string(i + 1);
  return u;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      out += ' ';  // binary bodies stay valid JSON
    else
      out += c;
  }
  return out + "\"";
}

Options clientOptions(const std::map<std::string, std::vector<std::string>>& o) {
  Options opt;
  opt.httpProxy = one(o, "--http-proxy");
  opt.connectProxy = one(o, "--connect-proxy");
  opt.socks = one(o, "--socks");
  opt.resolver = one(o, "--resolver");
  opt.timeout = std::stoi(one(o, "--timeout", "20"));
  opt.upload = std::stoull(one(o, "--upload", "0"));
  opt.stallAfter = std::stoll(one(o, "--stall-after", "-1"));
  opt.sha256 = o.count("--sha256") > 0;
  return opt;
}

int fetch(const std::map<std::string, std::vector<std::string>>& o,
          const std::vector<std::string>& pos) {
  if (pos.empty()) return 2;
  const auto u = parseUrl(pos[0]);
  if (!u) return 2;
  const Options opt = clientOptions(o);
  const int parallel = std::stoi(one(o, "--parallel", "1"));
  const int repeat = std::stoi(one(o, "--repeat", "1"));
  const auto started = std::chrono::steady_clock::now();
  std::vector<FetchResult> results(static_cast<std::size_t>(parallel));
  std::vector<double> latencies;
  if (repeat > 1) {
    for (int i = 0; i < repeat; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      results[0] = fetchOnce(*u, opt);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!results[0].error.empty()) break;
    }
  } else {
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
      threads.emplace_back([&, i] {
        results[std::size_t(i)] = fetchOnce(parallel > 1 ? withSeed(*u, i) : *u, opt);
      });
    for (auto& t : threads) t.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t bytes = 0;
  std::string error;
  for (const auto& r : results) {
    bytes += r.bytes;
    if (error.empty()) error = r.error;
  }
  std::printf(
      "{\"status\":%d,\"bytes\":%llu,\"seconds\":%.6f,\"body\":%s,\"error\":%s,\"sha256\":%s",
      results[0].status, static_cast<unsigned long long>(bytes), seconds,
      jsonText(results[0].body).c_str(), jsonText(error).c_str(),
      jsonText(results[0].sha256).c_str());
  if (parallel > 1) {
    std::printf(",\"each\":[");
    for (std::size_t i = 0; i < results.size(); ++i)
      std::printf("%s{\"status\":%d,\"bytes\":%llu,\"body\":%s,\"error\":%s,\"sha256\":%s}",
                  i ? "," : "", results[i].status,
                  static_cast<unsigned long long>(results[i].bytes),
                  jsonText(results[i].body.substr(0, 64)).c_str(),
                  jsonText(results[i].error).c_str(), jsonText(results[i].sha256).c_str());
    std::printf("]");
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf(",\"median_ms\":%.3f,\"p99_ms\":%.3f", latencies[latencies.size() / 2],
                latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
  }
  std::printf("}\n");
  return error.empty() ? 0 : 1;
}

int hold(const std::map<std::string, std::vector<std::string>>& o,
         const std::vector<std::string>& pos) {
  if (pos.empty()) return 2;
  const auto u = parseUrl(pos[0]);
  if (!u) return 2;
  const Options opt = clientOptions(o);
  const int count = std::stoi(one(o, "--count", "100"));
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < count; ++i) {
    bool absolute = false;
    try {
      held.push_back(openConnection(io, *u, opt, absolute));
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
      return 1;
    }
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int resolve(const std::map<std::string, std::vector<std::string>>& o,
            const std::vector<std::string>& pos) {
  if (pos.empty()) return 2;
  bool servfail = false;
  const auto type = one(o, "--type", "A") == "AAAA" ? plenvik::net::kDnsAAAA : plenvik::net::kDnsA;
  const auto found = resolveVia(one(o, "--resolver", "127.0.0.1"), pos[0], type, servfail);
  if (servfail) std::printf("servfail\n");
  for (const auto& a : found) std::printf("%s\n", a.to_string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: plenvik-netlab web|dns|tls|fetch|hold|resolve ...\n";
    return 2;
  }
  const std::string cmd = argv[1];
  std::vector<std::string> positional;
  const auto options = parseArgs(argc, argv, 2, positional);
  try {
    if (cmd == "web") return web(options);
    if (cmd == "dns") return dns(options);
    if (cmd == "tls") return tls(options);
    if (cmd == "fetch") return fetch(options, positional);
    if (cmd == "hold") return hold(options, positional);
    if (cmd == "resolve") return resolve(options, positional);
  } catch (const std::exception& e) {
    std::cerr << "plenvik-netlab: " << e.what() << "\n";
    return 1;
  }
  return 2;
}
