/*
 * Keeps one multiplexed TLS session to the node open and replaces it when it is lost. The run loop
 * connects, shakes hands, exchanges the hello, builds the Mux, publishes it and then watches it
 * until it closes; failures lead to a growing pause. Callers wait for a session or take the
 * current one, and a shared signal wakes them, and the watcher, whenever the state changes. Apart
 * from the state text, which has a mutex, the members are used without a lock and so belong to the
 * link's own loop.
 */
#include "node_link.h"

#include "../proto/log.h"
#include "../proto/process.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/experimental/awaitable_operators.hpp>

namespace plenvik::core {

using namespace asio::experimental::awaitable_operators;
using net::Task;
using net::useTuple;

namespace {

std::shared_ptr<asio::ssl::context> makeContext(const NodeConfig& c) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  // The two version bits give a range: both allow 1.2 to 1.3, kTls12 alone pins 1.2 and kTls13
  // alone pins 1.3. With neither, the minimum would be 1.3 and the maximum 1.2, an empty range;
  // parseOptions therefore sets both bits when it finds none.
  SSL_CTX_set_min_proto_version(raw, (c.tlsBits & kTls12) ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(raw, (c.tlsBits & kTls13) ? TLS1_3_VERSION : TLS1_2_VERSION);
  // OpenSSL's own store is off because the link keeps the one session it may resume in resume_.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // AES-128-GCM first (the node takes the client's order): the fastest of the AEAD suites on
  // hardware with AES instructions, and as strong as the session needs.
  SSL_CTX_set_ciphersuites(raw,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(raw,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  asio::error_code ec;
  // Only the configured authority: the system's roots would let any public certificate pass.
  if (!c.trustedCaFile.empty()) {
    ctx->load_verify_file(c.trustedCaFile, ec);
    if (ec)
      net::log("the trusted node CA file ", c.trustedCaFile, " cannot be read: ", ec.message());
  } else {
    net::log("no node authority is configured: no node is trusted");
  }
  // If no authority was loaded above, the store is empty and this makes the handshake fail on the
  // certificate instead of going on unverified.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  return ctx;
}

// Waits for `op` at most `limit`; false when the time ran out first.
template <typename Op>
Task<bool> within(std::chrono::milliseconds limit, Op op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and waits for it to finish before the result is ready. So the
  // step no longer runs when this returns, and locals of the caller that it refers to may go away.
  auto result = co_await (std::move(op) || timer.async_wait(useTuple));
  co_return result.index() == 0;
}

}  // namespace

// makeContext reads the member, not the parameter, which has been moved from by then. This depends
// on config_ being declared before tls_ in the class.
NodeLink::NodeLink(asio::io_context& io, NodeConfig config)
    : io_(io),
      config_(std::move(config)),
      tls_(makeContext(config_)),
      changed_(io.get_executor()),
      backoff_(io) {}

void NodeLink::start() {
  // The coroutine holds a shared pointer to the link, so the link must already be owned by one
  // when this is called.
  auto self = shared_from_this();
  asio::co_spawn(
      io_, [self]() -> Task<void> { co_await self->run(); }, asio::detached);
}

void NodeLink::stop() {
  // Set before anything is cancelled or closed: the coroutines that wake up test this flag to tell
  // a stop from an ordinary loss.
  stopped_ = true;
  backoff_.cancel();
  if (mux_) mux_->close("stopped");
  mux_.reset();
  if (resume_) {
    SSL_SESSION_free(resume_);
    resume_ = nullptr;
  }
  setState("stopped");
  changed_.notify();
}

std::shared_ptr<net::Mux> NodeLink::current() const {
  // A closed Mux can stay in mux_ until keepAlive has noticed it, hence the second test.
  return mux_ && !mux_->closed() ? mux_ : nullptr;
}

std::string NodeLink::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

void NodeLink::setState(std::string s) {
  std::lock_guard lock(stateMutex_);
  state_ = std::move(s);
}

Task<std::shared_ptr<net::Mux>> NodeLink::session(std::chrono::milliseconds wait) {
  auto self = shared_from_this();
  // The deadline is fixed once. The signal also fires for failed attempts, so the loop may wake
  // several times, and each round waits only for what is left of the time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto m = current()) co_return m;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A refused hello is not tried again soon: there is nothing to wait for.
    if (stopped_ || left.count() <= 0 || state().rfind("refused", 0) == 0) co_return nullptr;
    asio::steady_timer timer(io_, left);
    co_await (changed_.wait() || timer.async_wait(useTuple));
  }
}

Task<void> NodeLink::run() {
  auto self = shared_from_this();
  std::chrono::milliseconds delay{250};
  while (!stopped_) {
    setState("connecting");
    const std::string failure = co_await connectOnce();
    if (stopped_) break;
    if (failure.empty()) {
      delay = std::chrono::milliseconds{250};
      auto mux = mux_;
      setState("connected");
      changed_.notify();
      // Later sessions of the same link do not call the hook again.
      if (!opened_) {
        opened_ = true;
        if (onFirstSession) onFirstSession();
      }
      co_await keepAlive(mux);  // returns when the session has ended
      if (stopped_) break;
      net::log("the node session ended; connecting again");
      continue;
    }
    const bool refused = failure.rfind("refused: ", 0) == 0;
    setState(failure);
    changed_.notify();
    net::log("node session not opened: ", failure);
    // A refusal waits 10 s; other failures wait 250 ms, 500 ms, 1 s and so on up to 8 s, and an
    // opened session sets the delay back to 250 ms. The state keeps the failure text during the
    // pause, which is why session() gives up at once after a refusal. stop() cancels this wait.
    backoff_.expires_after(refused ? std::chrono::milliseconds{10000} : delay);
    co_await backoff_.async_wait(useTuple);
    delay = std::min(delay * 2, std::chrono::milliseconds{8000});
  }
}

Task<std::string> NodeLink::connectOnce() {
  if (config_.address.empty() || config_.port == 0)
    co_return std::string("failed: no node address");
  asio::ip::tcp::resolver resolver(io_);
  auto [rec, resolved] =
      co_await resolver.async_resolve(config_.address, std::to_string(config_.port),
                                      asio::ip::resolver_base::numeric_service, useTuple);
  if (rec) co_return "failed: " + rec.message();
  // A named copy: a lambda may not capture a structured binding (clang before 16).
  const auto endpoints = resolved;

  asio::ip::tcp::socket socket(io_);
  // Stays at this value if the step is cut off by the time limit. The step is a named local
  // because its coroutine reaches the captured variables through the lambda object, which must
  // outlive it.
  asio::error_code cec = asio::error::timed_out;
  auto connectStep = [&]() -> Task<void> {
    auto [ec, ep] = co_await asio::async_connect(socket, endpoints, useTuple);
    cec = ec;
  };
  const bool connected = co_await within(std::chrono::milliseconds{5000}, connectStep());
  if (!connected || cec)
    co_return "failed: connect: " + (connected ? cec.message() : std::string("timed out"));
  net::closeOnExec(socket.native_handle());
  asio::error_code oec;
  if (config_.tlsBits & kTlsNoDelay) socket.set_option(asio::ip::tcp::no_delay(true), oec);

  auto tls =
      std::make_unique<net::TlsChannel>(std::move(socket), tls_->native_handle(),
                                        net::TlsChannel::Role::Client, net::kernelTlsOffered());
  SSL* ssl = tls->native();
  // The bit governs only whether the name is sent in the handshake; the certificate is checked
  // against the host name below either way.
  if ((config_.tlsBits & kTlsServerName) && !config_.host.empty())
    SSL_set_tlsext_host_name(ssl, config_.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!config_.host.empty()) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, config_.host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, config_.address.c_str());
  }
  if ((config_.tlsBits & kTlsResume) && resume_) SSL_set_session(ssl, resume_);

  std::error_code hec = asio::error::timed_out;
  auto handshakeStep = [&]() -> Task<void> { hec = co_await tls->handshake(); };
  const bool shook = co_await within(std::chrono::milliseconds{5000}, handshakeStep());
  if (!shook || hec) {
    // Asked first, because the handshake's own error would hide that the certificate was the
    // cause.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return std::string("failed: certificate: ") + X509_verify_cert_error_string(verify);
    co_return "failed: handshake: " + (shook ? hec.message() : std::string("timed out"));
  }
  if (config_.tlsBits & kTlsResume) {
    // SSL_get1_session gives a reference of our own, so the one held so far is released before it
    // is replaced.
    if (resume_) SSL_SESSION_free(resume_);
    resume_ = SSL_get1_session(ssl);
  }

  net::Hello offer = config_.hello;
  // The offer is a copy of the configured hello: what this channel can do is decided anew for each
  // connection.
  offer.sealed = tls->canSeal();
  offer.datagrams = offer.packets && config_.datagrams && net::Aead::usable(tls->aead());
  const auto hello = net::encodeHello(offer);
  std::string replyText;
  std::string failure;
  auto helloStep = [&]() -> Task<void> {
    if (const auto wec = co_await tls->writeAll(hello.data(), hello.size())) {
      failure = "failed: hello: " + wec.message();
      co_return;
    }
    std::uint8_t len[4];
    if (co_await tls->readExact(len, 4)) {
      failure = "failed: no answer to the hello";
      co_return;
    }
    // The answer is a four-byte length followed by that many bytes of JSON. The length comes from
    // the peer, so it is checked before memory is set aside for it.
    const std::uint32_t n = net::getU32(len);
    if (n > net::kMaxHello) {
      failure = "failed: answer too large";
      co_return;
    }
    replyText.resize(n);
    if (co_await tls->readExact(reinterpret_cast<std::uint8_t*>(replyText.data()), n))
      failure = "failed: answer cut short";
  };
  const bool answered = co_await within(std::chrono::milliseconds{5000}, helloStep());
  if (!answered) co_return std::string("failed: the node did not answer the hello");
  if (!failure.empty()) co_return failure;
  // Parsing without exceptions: text that is not JSON becomes a discarded value, and a failure
  // then shows as an empty reply.
  const auto reply = net::HelloReply::fromJson(nlohmann::json::parse(replyText, nullptr, false));
  if (!reply) co_return std::string("failed: the answer is not a hello answer");
  if (!reply->ok)
    co_return "refused: " + (reply->error.empty() ? std::string("no reason") : reply->error);
  // Sealing has to start while the channel is still ours, before the Mux takes it over. An answer
  // that asks for sealing we did not offer ends the attempt.
  if (reply->sealed && (!offer.sealed || !tls->startSealing()))
    co_return std::string("failed: sealed records not available");

  // Zero means no limit, so a plain minimum would be wrong: 0 and 500000 give 500000, while 800000
  // and 500000 give 500000 as well.
  const auto pick = [](std::uint64_t mine, std::uint64_t node) {
    if (!mine) return node;
    if (!node) return mine;
    return std::min(mine, node);
  };
  // Made here because it needs the TLS channel, which is moved into the Mux on the next step.
  std::shared_ptr<net::DatagramPath> datagrams;
  if (offer.datagrams && reply->datagramPort)
    datagrams = net::DatagramPath::forSession(io_, *tls, true, reply->datagramPort);
  auto mux = std::make_shared<net::Mux>(std::move(tls), true);
  net::Mux::Handlers h;
  // The link owns the Mux and the Mux holds these handlers; a strong pointer in them would keep
  // both alive for good.
  std::weak_ptr<NodeLink> weak = weak_from_this();
  h.packet = [weak](net::Slice p) {
    if (auto l = weak.lock(); l && l->onPacket) l->onPacket(std::move(p));
  };
  h.dnsAnswer = [weak](std::uint32_t id, std::vector<std::uint8_t> a) {
    if (auto l = weak.lock(); l && l->onDnsAnswer) l->onDnsAnswer(id, std::move(a));
  };
  h.closed = [weak](const std::string& why) {
    if (auto l = weak.lock()) {
      net::log("node session closed: ", why);
      l->changed_.notify();
    }
  };
  net::Mux::Options options;
  options.sendRate = pick(config_.hello.uploadLimit, reply->uploadLimit);
  options.receiveRate = pick(config_.hello.downloadLimit, reply->downloadLimit);
  options.maxWindow = config_.maxWindow;
  options.ownOffload = config_.hello.offload;
  options.peerOffload = reply->offload;
  mux->start(std::move(h), options);
  if (datagrams) mux->attachDatagrams(std::move(datagrams));
  mux_ = mux;
  net::log("node session open with ", config_.host.empty() ? config_.address : config_.host);
  co_return std::string();
}

Task<void> NodeLink::keepAlive(std::shared_ptr<net::Mux> mux) {
  asio::steady_timer timer(io_);
  while (!mux->closed() && !stopped_) {
    timer.expires_after(std::chrono::seconds{15});
    co_await (changed_.wait() || timer.async_wait(useTuple));
    if (mux->closed() || stopped_) break;
    const auto idle = std::chrono::steady_clock::now() - mux->lastReceived();
    if (idle > std::chrono::seconds{45}) {
      mux->close("no answer for 45 s");
      break;
    }
    // Just under the 15 s tick, so that a session silent for a whole tick gets a ping. Any
    // received data makes lastReceived newer; with none, the first check that finds more than 45 s
    // of silence closes the session.
    if (idle > std::chrono::seconds{14}) mux->sendFrame(net::Frame::Ping, 0, nullptr, 0);
  }
  // stop() may have cleared mux_ already, so it is reset only if it still holds the session
  // watched here.
  if (mux_ == mux) mux_.reset();
}

}  // namespace plenvik::core
