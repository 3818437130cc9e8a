// Tunnel mode's packets over UDP beside the node session. Inside the TLS session every packet
// waits for the ones before it: a segment lost on the way holds up everything behind it until
// the outer TCP connection has sent it again, and the inner TCP connections, which see none of
// the loss, see their round trips swell instead and slow down far more than over the link
// itself. Carried one per datagram, each packet arrives or is lost on its own, as it would be
// without the tunnel.
//
// A datagram is an 8-byte big-endian counter, then the sealed type (1 byte) and packet, then
// the 16-byte tag: the session's own AEAD with keys exported from its TLS session, the nonce the
// direction's base with the counter XORed into its last 8 bytes, the counter as additional data.
// A counter seen before (or too far behind the newest) is dropped. The client probes the path
// and sends packets here only once the node answered; the node answers to where the last
// datagram that opened came from. Either side falls back to the session's Packet frames while
// the path is not up (nothing heard for kSilence). Runs on the session's executor; nothing here
// is thread-safe.
#pragma once

#include "buffer.h"
#include "offload.h"
#include "tls_channel.h"
#include "token_bucket.h"

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace plenvik::net {

class DatagramPath : public std::enable_shared_from_this<DatagramPath> {
 public:
  // A PartialPacket's checksum is left to the receiver's device (or finished by the receiver):
  // its checksum start and offset (2 bytes each, big-endian) come before the packet.
  enum class Type : std::uint8_t { Packet = 1, Probe = 2, ProbeAnswer = 3, PartialPacket = 4 };
  struct Stats {
    std::uint64_t sent = 0, received = 0, rejected = 0, dropped = 0;
  };

  static constexpr std::size_t kCounter = 8, kTag = 16;
  // The largest packet sent in one datagram: one that fits a 1500-byte path with IPv4 and UDP
  // headers. Larger ones travel in the session.
  static constexpr std::size_t kMaxPacket = 1500 - 28 - kCounter - 5 - kTag;
  // The largest packet taken from one (a peer whose path carries larger datagrams).
  static constexpr std::size_t kMaxReceived = 9000;
  // Nothing heard for this long: the path is taken for down.
  static constexpr std::chrono::seconds kSilence{30};
  // Datagrams sealed with one key at most; then the path stops (the session carries on).
  static constexpr std::uint64_t kMaxCounter = std::uint64_t(1) << 31;

  // `socket`: open; the client's connected to the node's datagram port, the node's bound to
  // its own. The keys come from the session's TLS (false when it has no AEAD here).
  DatagramPath(asio::ip::udp::socket socket, bool clientSide);
  ~DatagramPath();
  DatagramPath(const DatagramPath&) = delete;
  DatagramPath& operator=(const DatagramPath&) = delete;

  bool keyFrom(TlsChannel& channel);
  // The path of the tunnel session over `tls`, on the session's loop: the client's socket
  // connected to the node's address at `port`, the node's bound to the address the client
  // reached (a port of the system's choosing), keyed from the session. Null when the socket or
  // the keys cannot be had (logged).
  static std::shared_ptr<DatagramPath> forSession(asio::io_context& io, TlsChannel& tls,
                                                  bool clientSide, std::uint16_t port = 0);
  std::uint16_t localPort() const;

  // Starts receiving (and on the client's side probing). `onPacket` gets each packet laid out
  // as offload.h says; `receive`, when limited, drops what comes beyond its rate. The TCP
  // segments of one read that follow each other are handed on merged into one offload packet
  // where this side's device takes them (`ownOffload`), so that one write carries them all.
  void start(std::function<void(Slice)> onPacket, TokenBucket* receive, unsigned ownOffload);
  void close();

  // Whether packets go here now.
  bool up(std::chrono::steady_clock::time_point now) const;
  // Seals a packet (laid out as offload.h says: complete, or with a partial checksum for a
  // peer whose device takes them) into the next datagram; false when it is too large for one,
  // or dropped (the send queue is full).
  bool send(const Slice& packet);
  // Seals each of the packets an offload packet stands for, straight from it (as segment()
  // would make them: `partial` leaves their checksums to the peer's device); false when it is
  // no shape that splits or its packets are larger than a datagram takes (a device with a
  // larger MTU): then it goes in the session.
  bool sendSegments(const std::uint8_t* packet, std::size_t n, const VnetHeader& h, bool partial);
  // Sends what send() and sendSegments() sealed.
  void flush();
  const Stats& stats() const { return stats_; }

 private:
  struct Keys;
  Task<void> receiveLoop();
  Task<void> probeLoop();
  Task<void> writeLoop();
  using Piece = std::pair<const std::uint8_t*, std::size_t>;
  // Seals the pieces, in turn, as the next datagram's packet of `type`.
  void sealInto(Type type, std::initializer_list<Piece> pieces);
  // A packet of these pieces, partial when `h` says so.
  void seal(const VnetHeader& h, std::initializer_list<Piece> pieces);
  // Whether a datagram can be sealed now (flushing a full queue first).
  bool room();
  // Opens one datagram; a packet in it joins `packets_`.
  void received(const std::uint8_t* at, std::size_t n, const asio::ip::udp::endpoint& from,
                std::chrono::steady_clock::time_point now);
  bool fresh(std::uint64_t counter) const;
  void mark(std::uint64_t counter);

  asio::ip::udp::socket socket_;
  bool clientSide_;
  std::unique_ptr<Keys> keys_;
  std::function<void(Slice)> onPacket_;
  TokenBucket* receiveBucket_ = nullptr;
  unsigned ownOffload_ = 0;
  std::vector<Slice> packets_;  // of the current read
  BlockRef in_;                 // where packets are opened to, back to back
  std::size_t inUsed_ = 0;
  bool closed_ = false;
  bool confirmed_ = false;  // the client's probe was answered
  bool peerKnown_ = false;  // the node knows where to send
  asio::ip::udp::endpoint peer_;
  std::chrono::steady_clock::time_point lastHeard_{};
  asio::steady_timer probeTimer_;
  asio::steady_timer writeWake_;

  // Sending: sealed datagrams back to back in slots of kSlot bytes, [sentHead_, filled_).
  static constexpr std::size_t kSlot = 2048, kSlots = 256;
  std::unique_ptr<std::uint8_t[]> out_;
  std::array<std::uint16_t, kSlots> outLength_{};
  std::size_t filled_ = 0, sentHead_ = 0;
  bool waitingWritable_ = false;
  bool segmentSends_ = true;  // the kernel splits runs of datagrams (UDP GSO)
  std::uint64_t sendCounter_ = 0;

  // Receiving: the newest counter opened and which of the kWindow before it were seen.
  static constexpr std::size_t kWindow = 1024;
  std::uint64_t newest_ = 0;
  std::array<std::uint64_t, kWindow / 64> seen_{};
  Stats stats_;
};

}  // namespace plenvik::net
