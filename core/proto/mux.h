// One node session: frames over a TLS channel, with multiplexed byte streams (proxy mode),
// IP packets (tunnel mode) and DNS messages. Runs on one thread (its executor); nothing here
// is thread-safe.
//
// The data path copies as little as it can: a stream's bytes are read from its socket into a
// pooled block with room for the frame header in front, queued by reference and encrypted
// from there; received Data payloads are read straight into the receiving stream's buffer,
// and packets into a block of their own that the TUN writer takes by reference.
#pragma once

#include "buffer.h"
#include "datagram.h"
#include "offload.h"
#include "tls_channel.h"
#include "token_bucket.h"
#include "wire.h"

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenvik::net {

// A condition that coroutines of one thread wait on; notify wakes every waiter.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() { co_await timer_.async_wait(useTuple); }
  void notify() { timer_.cancel(); }
  // Moves the signal to another executor; nobody may be waiting.
  void rebind(const asio::any_io_executor& ex) {
    timer_ = asio::steady_timer(ex, asio::steady_timer::time_point::max());
  }

 private:
  asio::steady_timer timer_;
};

class Mux;

// One stream of a session. Its two sides may run on two loops: the session's loop (the mux
// reads its bytes in and sends its frames) and the relay's loop (which passes the bytes on
// and takes new ones from its socket), so that one stream's socket work and its session's TLS
// work run on two threads. What the two share is under a lock; each side is woken by a post
// to its loop (or at once when both are one loop).
class MuxStream : public std::enable_shared_from_this<MuxStream> {
 public:
  // `relay`: the loop of the stream's user; null: the session's own loop.
  MuxStream(const std::shared_ptr<Mux>& mux, std::uint32_t id, bool open,
            asio::io_context* relay = nullptr);

  std::uint32_t id() const { return id_; }
  std::shared_ptr<Mux> mux() const { return mux_.lock(); }

  // ---- The relay's side (its loop).
  // Client side: waits for the node's answer to the open; empty on success, else the reason.
  Task<std::string> opened();
  // Node side: answers the open.
  void accept();
  void refuse(const std::string& reason);
  // Waits until the stream may send; the credit in bytes, or 0 when the stream is gone.
  Task<std::size_t> credit();
  // Sends bytes [offset, offset + n) of `block`, which has kFrameHeader free bytes before
  // `offset`; n at most the credit and kMaxDataPayload. Held until flush().
  void send(BlockRef block, std::uint32_t offset, std::uint32_t n);
  // Hands what send() held to the session.
  void flush();
  // Sends a copy of the bytes, up to the current credit; how many it sent.
  std::size_t send(const std::uint8_t* data, std::size_t n);
  void finish();  // no more bytes from this side
  void abort();   // the stream is reset
  // Waits until bytes are buffered or the stream ended (finished or reset).
  Task<void> readable();
  std::size_t buffered() const;
  // The buffered bytes as up to `max` pieces; how many pieces. They stay valid until
  // consumed.
  std::size_t peek(iovec* iov, std::size_t max) const;
  // The receiver has passed on the first n buffered bytes: they are dropped and the peer may
  // send that much more (and more again while the window grows).
  void consumed(std::size_t n);
  // Copies out and consumes everything buffered once some is; an empty vector at the end of
  // the stream, nothing when reset.
  Task<std::optional<std::vector<std::uint8_t>>> receive();
  bool finishedIn() const;
  bool wasReset() const;
  std::uint32_t window() const { return window_.load(std::memory_order_relaxed); }
  // Hand-over of the relay's side to another loop: pauseRelay (on the relay's loop) makes
  // every wait of the relay's side return, relayPaused tells them why; moveRelay (on the
  // session's loop, once nothing of the relay's side waits) moves the side to `to` and lifts
  // the pause. Only a relay that runs on the session's loop is moved.
  void pauseRelay();
  bool relayPaused() const;
  void moveRelay(asio::io_context* to);

  // ---- The session's side (the mux, on its loop).
  // Room for received bytes, at least `atLeast` in one piece (null when more than a block).
  std::pair<std::uint8_t*, std::size_t> room(std::size_t atLeast = 1);
  void commit(std::size_t n);
  bool admits(std::size_t n) const { return receivedTotal_ + n <= grantedTotal_; }
  bool takesData() const;
  void deliverFin();
  void deliverReset();
  void deliverWindow(std::uint32_t more);
  void deliverOpen(bool ok, std::string reason);
  bool gone() const;

 private:
  // What the relay's side asks of the session, in order.
  struct Command {
    enum Kind : std::uint8_t { Data, Fin, Reset, OpenOk, OpenFail, Consumed } kind;
    Slice frame{};         // Data: the whole frame
    std::size_t n = 0;     // Consumed
    std::string reason{};  // OpenFail
  };
  void toSession(Command c);
  void drainToSession();
  void grant(Mux& m, std::size_t n);
  void wakeRelay();
  Task<void> waitForChange();
  void forgetIfDone();
  bool onRelay() const;

  std::weak_ptr<Mux> mux_;
  std::uint32_t id_;
  asio::io_context* relay_;
  mutable std::mutex mutex_;
  // Under mutex_:
  enum class OpenState : std::uint8_t { Pending, Open, Failed } openState_;
  bool finIn_ = false;
  bool reset_ = false;
  bool filling_ = false;  // the session is reading into tail_
  bool paused_ = false;   // the relay's side stops for a hand-over
  std::string failReason_;
  // Received bytes not yet passed on: slices_[head_..], the last one possibly still growing
  // into tail_.
  std::vector<Slice> slices_;
  std::size_t head_ = 0;
  std::size_t buffered_ = 0;
  BlockRef tail_;
  std::uint32_t tailUsed_ = 0;
  std::vector<Command> toSession_;
  bool drainPosted_ = false;
  bool wakePosted_ = false;
  int relayWaiting_ = 0;  // the relay's coroutines waiting for a change
  // The relay's own: frames send() holds, and whether it finished.
  std::vector<Command> held_;
  bool finOut_ = false;
  std::atomic<std::int64_t> credit_{kStreamWindow};
  // The session's own: whether its Fin went out, whether the stream's reset was sent or
  // received, and the receive window: what the peer may send in all, what it sent, and what
  // was passed on but not yet granted again.
  bool finSent_ = false;
  bool resetDone_ = false;
  std::uint64_t grantedTotal_ = kStreamWindow;
  std::uint64_t receivedTotal_ = 0;
  std::uint64_t unacknowledged_ = 0;
  std::atomic<std::uint32_t> window_{kStreamWindow};
  std::chrono::steady_clock::time_point lastGrant_;
  Signal changed_;  // on the relay's loop
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  struct Handlers {
    // A received packet: [virtio-net header][packet] at the slice, laid out as offload.h
    // says, the header checked against what this side offered.
    std::function<void(Slice)> packet;
    std::function<void(std::uint32_t, std::vector<std::uint8_t>)> dnsQuery;
    std::function<void(std::uint32_t, std::vector<std::uint8_t>)> dnsAnswer;
    std::function<void(std::shared_ptr<MuxStream>, std::string)> open;  // node side
    std::function<void(const std::string&)> closed;
  };
  struct Options {
    std::uint64_t sendRate = 0;  // bytes per second, 0: none
    std::uint64_t receiveRate = 0;
    std::uint32_t maxWindow = kDefaultMaxWindow;  // how far a stream's receive window grows
    unsigned ownOffload = 0;   // kOffload* bits of our TUN device: GsoPacket frames we take
    unsigned peerOffload = 0;  // the peer's: what we may send it without finishing it here
  };
  struct Stats {
    std::uint64_t packetsIn = 0, packetsOut = 0, offloadIn = 0, offloadOut = 0;
    std::size_t largestIn = 0, largestOut = 0;
  };

  Mux(std::unique_ptr<TlsChannel> channel, bool clientSide);
  ~Mux();

  void start(Handlers handlers, Options options);
  void close(const std::string& why);
  bool closed() const { return closed_; }
  const asio::any_io_executor& executor() const { return executor_; }
  asio::io_context& io() const { return io_; }

  // Client side: opens a stream to "host:port" whose relay runs on `relay` (null: on this
  // session's loop). May be called from any thread.
  std::shared_ptr<MuxStream> openStream(const std::string& target,
                                        asio::io_context* relay = nullptr);
  // A packet in a block laid out as offload.h says; false when it was dropped (session
  // closed, its queue full, or a packet this side cannot finish for the peer).
  bool sendPacket(Slice packet);
  // A complete IP packet, copied.
  bool sendPacket(const std::uint8_t* data, std::size_t n);
  // Tunnel mode's packets over UDP beside this session (after start): while the path is up,
  // packets go there instead of Packet frames, and what arrives there goes to the packet
  // handler. Closed with the session.
  void attachDatagrams(std::shared_ptr<DatagramPath> path);
  const DatagramPath* datagrams() const { return datagrams_.get(); }
  // A frame with a copy of its (small) payload.
  void sendFrame(Frame type, std::uint32_t id, const std::uint8_t* data, std::size_t n);
  // A whole frame, header included, by reference.
  void queue(Slice frame);
  std::size_t queuedBytes() const { return queued_; }
  std::size_t openStreams() const { return streams_.size(); }
  void forget(std::uint32_t id) { streams_.erase(id); }
  const Stats& stats() const { return stats_; }
  std::uint32_t maxWindow() const { return options_.maxWindow; }

  // Time of the last frame received, for keep-alive checks.
  std::chrono::steady_clock::time_point lastReceived() const { return lastReceived_; }
  // The smoothed round trip of timed pings (zero before the first answer).
  std::chrono::nanoseconds rtt() const { return rtt_; }
  // Sends a timed ping unless one went out within the last 100 ms.
  void measureRtt();

  // While a cork lives, queued frames wait; the last cork going sends them in one batch.
  class Cork {
   public:
    explicit Cork(Mux& m) : m_(m) { ++m_.corks_; }
    ~Cork() {
      if (--m_.corks_ == 0) {
        if (m_.datagrams_) m_.datagrams_->flush();
        m_.pump();
      }
    }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

   private:
    Mux& m_;
  };

  static constexpr std::size_t kMaxQueuedPackets = 4 << 20;

 private:
  enum class Reading : std::uint8_t { Header, Data, Discard, Packet, Control };

  Task<void> readLoop();
  Task<void> writeLoop();
  // Reads as far as the channel has bytes: false when it would wait or failed (`ec`).
  bool readStep(std::error_code& ec);
  // Where a frame that fills a sealed record goes (null: read it as usual).
  std::uint8_t* placeFor(const FrameHeader& h, std::size_t rest);
  void beginPayload();
  void endPayload();
  void dispatchControl();
  void pump();
  void fail(const std::string& why);
  bool queuePlainPacket(const Slice& p);
  // The packet over the datagram path when it is up; false when it goes in the session.
  bool sendDatagrams(Slice& p, const VnetHeader& h);

  std::unique_ptr<TlsChannel> channel_;
  std::shared_ptr<DatagramPath> datagrams_;
  asio::any_io_executor executor_;
  asio::io_context& io_;
  bool clientSide_;
  Handlers handlers_;
  Options options_;
  bool closed_ = false;
  bool failed_ = false;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::atomic<std::uint32_t> nextId_{1};

  // Reading: the frame header, then the payload into its destination.
  Reading reading_ = Reading::Header;
  std::uint8_t head_[kFrameHeader];
  std::size_t headHave_ = 0;
  FrameHeader frame_;
  std::size_t payloadHave_ = 0;
  std::shared_ptr<MuxStream> dataStream_;
  Slice packetIn_;
  std::vector<std::uint8_t> control_;

  // Writing: frames by reference, out_[outHead_..]; the first possibly begun.
  std::vector<Slice> out_;
  std::size_t outHead_ = 0;
  std::size_t outBegun_ = 0;
  bool outPaid_ = false;  // the first frame's bytes were taken from the send bucket
  std::size_t queued_ = 0;
  BlockRef small_;  // where small frames are copied to
  std::uint32_t smallUsed_ = 0;
  int corks_ = 0;
  bool pumping_ = false;
  bool waitingWritable_ = false;
  bool paused_ = false;
  std::chrono::steady_clock::time_point pausedUntil_;
  Signal writeWake_;

  TokenBucket sendBucket_;
  TokenBucket receiveBucket_;
  asio::steady_timer sendPause_;
  asio::steady_timer receivePause_;
  std::chrono::steady_clock::time_point lastReceived_;
  std::chrono::steady_clock::time_point lastPing_{};
  std::chrono::nanoseconds rtt_{0};
  Stats stats_;
};

// Writes what the stream holds to the socket, as much as it takes without waiting (the
// client's first bytes go out to a new connection before anything else).
void passOnBuffered(asio::ip::tcp::socket& socket, MuxStream& stream);
// Carries bytes both ways between a TCP socket and a stream until both directions ended. A
// stream that is reset (or refused) resets the socket's connection. With `handOverAfter`, once
// that many bytes crossed (both ways together) it pauses the stream's relay side and returns
// true, the connection still open: the caller then moves the socket and the stream's relay
// side to another loop (MuxStream::moveRelay) and carries on there with relay again.
Task<bool> relay(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream,
                 std::size_t handOverAfter = 0);
// The same between two TCP sockets (the direct path).
Task<void> splice(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);
// Closes a connection with a reset instead of a normal close.
void resetConnection(asio::ip::tcp::socket& socket);

// "host:port" and "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> splitTarget(const std::string& target);
std::string joinTarget(const std::string& host, std::uint16_t port);

}  // namespace plenvik::net
