// One node session: frames over a TLS stream, with multiplexed byte streams (proxy mode),
// IP packets (tunnel mode) and DNS messages. Runs on one thread (its executor); nothing here
// is thread-safe.
#pragma once

#include "token_bucket.h"
#include "wire.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenvik::net {

using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
template <typename T>
using Task = asio::awaitable<T>;
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A condition that coroutines of one thread wait on; notify wakes every waiter.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() { co_await timer_.async_wait(useTuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class Mux;

class MuxStream : public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(const std::shared_ptr<Mux>& mux, std::uint32_t id, bool open);

  std::uint32_t id() const { return id_; }
  // Client side: waits for the node's answer to the open; empty on success, else the reason.
  Task<std::string> opened();
  // Node side: answers the open.
  void accept();
  void refuse(const std::string& reason);

  // Waits until the stream may send; the credit in bytes, or 0 when the stream is gone.
  Task<std::size_t> credit();
  // Sends up to the current credit at once (never waits).
  void send(const std::uint8_t* data, std::size_t n);
  // The next received bytes; an empty vector at the end of the stream, nothing when reset.
  Task<std::optional<std::vector<std::uint8_t>>> receive();
  // The receiver has passed on n bytes: the peer may send that much more.
  void consumed(std::size_t n);
  void finish();  // no more bytes from this side
  void abort();   // the stream is reset
  bool gone() const { return reset_ || (finIn_ && finOut_); }

  // Called by the mux.
  void deliver(const std::uint8_t* data, std::size_t n);
  void deliverFin();
  void deliverReset();
  void deliverWindow(std::uint32_t more);
  void deliverOpen(bool ok, std::string reason);

 private:
  void forgetIfDone();

  std::weak_ptr<Mux> mux_;
  std::uint32_t id_;
  enum class OpenState { Pending, Open, Failed } openState_;
  std::string failReason_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  bool finIn_ = false;
  bool finOut_ = false;
  bool reset_ = false;
  std::int64_t credit_ = kStreamWindow;
  std::size_t unacknowledged_ = 0;
  Signal changed_;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  struct Handlers {
    std::function<void(std::span<const std::uint8_t>)> packet;
    std::function<void(std::uint32_t, std::vector<std::uint8_t>)> dnsQuery;
    std::function<void(std::uint32_t, std::vector<std::uint8_t>)> dnsAnswer;
    std::function<void(std::shared_ptr<MuxStream>, std::string)> open;  // node side
    std::function<void(const std::string&)> closed;
  };

  Mux(std::unique_ptr<Tls> tls, bool clientSide);
  ~Mux();

  // Starts reading and writing; `sendRate` and `receiveRate` in bytes per second (0: none).
  void start(Handlers handlers, std::uint64_t sendRate, std::uint64_t receiveRate);
  void close(const std::string& why);
  bool closed() const { return closed_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Client side: opens a stream to "host:port".
  std::shared_ptr<MuxStream> openStream(const std::string& target);
  // False when the packet was dropped (session closed or its queue full).
  bool sendPacket(const std::uint8_t* data, std::size_t n);
  void sendFrame(Frame type, std::uint32_t id, const std::uint8_t* data, std::size_t n);
  std::size_t queuedBytes() const { return outbox_.size(); }
  std::size_t openStreams() const { return streams_.size(); }
  void forget(std::uint32_t id) { streams_.erase(id); }

  // Time of the last frame received, for keep-alive checks.
  std::chrono::steady_clock::time_point lastReceived() const { return lastReceived_; }

  static constexpr std::size_t kMaxQueuedPackets = 4 << 20;

 private:
  Task<void> readLoop();
  Task<void> writeLoop();
  void dispatch(const FrameHeader& h, const std::uint8_t* payload);

  std::unique_ptr<Tls> tls_;
  asio::any_io_executor executor_;
  bool clientSide_;
  Handlers handlers_;
  bool closed_ = false;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::uint32_t nextId_ = 1;
  std::vector<std::uint8_t> outbox_;
  std::vector<std::uint8_t> writing_;
  Signal writable_;
  TokenBucket sendBucket_;
  TokenBucket receiveBucket_;
  asio::steady_timer sendPause_;
  asio::steady_timer receivePause_;
  std::chrono::steady_clock::time_point lastReceived_;
};

// Carries bytes both ways between a TCP socket and a stream until both directions ended.
Task<void> relay(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream);
// The same between two TCP sockets (the direct path).
Task<void> splice(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);

// "host:port" and "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> splitTarget(const std::string& target);
std::string joinTarget(const std::string& host, std::uint16_t port);

}  // namespace plenvik::net
