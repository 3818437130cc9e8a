// The node protocol: what travels inside the TLS session between the core and a node.
// docs/core.md describes it; both ends use these definitions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenvik::net {

// The first bytes of a tunnel session; anything else on the node's port is an HTTP request
// (the node probe).
inline constexpr char kMagic[4] = {'P', 'V', 'N', '1'};
inline constexpr std::size_t kMaxHello = 16 * 1024;

enum class Frame : std::uint8_t {
  Open = 1,        // client: open stream `id` to the target in the payload ("host:port")
  OpenOk = 2,      // node: the stream is connected
  OpenFail = 3,    // node: it is not; the payload is a short reason
  Data = 4,        // bytes of stream `id`
  Fin = 5,         // the sender has no more bytes for stream `id`
  Reset = 6,       // stream `id` is aborted
  Window = 7,      // the payload (4 bytes) is more send credit for stream `id`
  Packet = 8,      // one IP packet (tunnel mode); `id` is 0
  DnsQuery = 9,    // client: one DNS message for the node to resolve; `id` pairs the answer
  DnsAnswer = 10,  // node: the DNS answer to query `id`
  Ping = 11,       // either side; answered by Pong with the same payload
  Pong = 12,
  GsoPacket = 13,  // one IP packet of up to 64 KiB after its 10-byte virtio-net header
};

inline constexpr std::size_t kFrameHeader = 9;  // type (1), id (4), length (4)
// The largest IP packet a Packet or GsoPacket frame carries (a segmentation-offload packet).
inline constexpr std::size_t kMaxPacket = 65536;
inline constexpr std::size_t kVnetHeader = 10;
// Larger frames end the session.
inline constexpr std::size_t kMaxFramePayload = kVnetHeader + kMaxPacket;
// What a sender puts in one Data frame: with its header, four full TLS records.
inline constexpr std::size_t kMaxDataPayload = 4 * 16384 - kFrameHeader;
// Every stream's send credit at its open; the receiver grants more with Window frames.
inline constexpr std::uint32_t kStreamWindow = 512 * 1024;
// The receiver's window grows up to this by default (a setting on both sides).
inline constexpr std::uint32_t kDefaultMaxWindow = 16 * 1024 * 1024;

// What a side's TUN device takes on write, the "offload" bits of the hello and its answer:
// partial checksums, TCP segmentation for IPv4 and IPv6, UDP segmentation.
inline constexpr unsigned kOffloadCsum = 1, kOffloadTso4 = 2, kOffloadTso6 = 4, kOffloadUso = 8;

struct FrameHeader {
  Frame type{};
  std::uint32_t id = 0;
  std::uint32_t length = 0;
};

void putHeader(std::uint8_t* out, Frame type, std::uint32_t id, std::uint32_t length);
FrameHeader getHeader(const std::uint8_t* in);
void putU32(std::uint8_t* out, std::uint32_t v);
std::uint32_t getU32(const std::uint8_t* in);
void putU64(std::uint8_t* out, std::uint64_t v);
std::uint64_t getU64(const std::uint8_t* in);
// The 12-byte AEAD nonce of sealed record or datagram number `n`: the direction's base with n
// (big-endian) XORed into its last 8 bytes.
void sealNonce(std::uint8_t* out, const std::uint8_t* base, std::uint64_t n);

// The hello that opens a session: magic, a 4-byte length, then this object as JSON.
struct Hello {
  std::string app, token, uid, device, version;
  bool packets = false;             // the session carries IP packets (tunnel mode)
  bool ipv6 = false;                // the client wants IPv6 carried and resolved
  std::string dnsServer;            // where the node sends DNS queries of this session
  std::uint64_t uploadLimit = 0;    // bytes per second the client sends at most; 0: none
  std::uint64_t downloadLimit = 0;  // bytes per second it wants at most; 0: none
  // The client's sessions with the same group share one tunnel address at the node.
  std::string group;
  unsigned offload = 0;  // kOffload* bits its TUN device takes
  // The client takes sealed records after the answer (TlsChannel::startSealing).
  bool sealed = false;
  // The client takes the session's packets over UDP too (DatagramPath).
  bool datagrams = false;

  nlohmann::ordered_json toJson() const;
  static std::optional<Hello> fromJson(const nlohmann::json& j);
};

// The node's answer: a 4-byte length, then this object as JSON.
struct HelloReply {
  bool ok = false;
  std::string error;              // "invalid token", "rate limited", "bad hello", "no address"
  std::string node;               // the node's host name
  std::uint64_t uploadLimit = 0;  // the node's own limits for this session (bytes/s; 0: none)
  std::uint64_t downloadLimit = 0;
  unsigned offload = 0;  // kOffload* bits the node's TUN device takes
  bool sealed = false;   // both sides switch to sealed records after this answer
  // The node's UDP port for this session's packets (DatagramPath); 0: none.
  std::uint16_t datagramPort = 0;

  nlohmann::ordered_json toJson() const;
  static std::optional<HelloReply> fromJson(const nlohmann::json& j);
};

std::vector<std::uint8_t> encodeHello(const Hello& h);
std::vector<std::uint8_t> encodeReply(const HelloReply& r);

}  // namespace plenvik::net
