#include "datagram.h"

#include "log.h"
#include "offload.h"
#include "process.h"
#include "wire.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

namespace plenvik::net {

namespace {

constexpr char kLabel[] = "EXPORTER-plenvik-datagrams";
constexpr std::size_t kHead = DatagramPath::kCounter + 1;
// One read takes up to kReads buffers of datagrams the kernel merged (UDP GRO: up to 64 KiB of
// datagrams of one size each); their packets are opened into blocks of their own, back to back.
constexpr std::size_t kReads = 8;
constexpr std::size_t kReadBuffer = 65536;
// Datagrams of one send the kernel splits (UDP GSO): at most this many, and this many bytes.
constexpr std::size_t kSegments = 64;
constexpr std::size_t kSendBytes = 65000;

}  // namespace

struct DatagramPath::Keys {
  Aead seal, open;
  std::uint8_t sealBase[12]{};
  std::uint8_t openBase[12]{};
};

DatagramPath::DatagramPath(asio::ip::udp::socket socket, bool clientSide)
    : socket_(std::move(socket)),
      clientSide_(clientSide),
      probeTimer_(socket_.get_executor()),
      writeWake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlot * kSlots)) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  const int fd = socket_.native_handle();
  // Room for the bursts of a fast link, beyond the system's limit where the process may (root):
  // at full speed one wake-up's datagrams are far more than the default buffer holds.
  const int size = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    socket_.set_option(asio::socket_base::send_buffer_size(size), ec);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    socket_.set_option(asio::socket_base::receive_buffer_size(size), ec);
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // A datagram the path cannot take whole is fragmented rather than refused.
  const int dont = IP_PMTUDISC_DONT, dont6 = IPV6_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont6, sizeof dont6);
}

DatagramPath::~DatagramPath() = default;

bool DatagramPath::keyFrom(TlsChannel& channel) {
  auto keys = std::make_unique<Keys>();
  if (!channel.keyDirection(kLabel, nullptr, 0, clientSide_, keys->seal, keys->sealBase) ||
      !channel.keyDirection(kLabel, nullptr, 0, !clientSide_, keys->open, keys->openBase))
    return false;
  keys_ = std::move(keys);
  return true;
}

std::shared_ptr<DatagramPath> DatagramPath::forSession(asio::io_context& io, TlsChannel& tls,
                                                       bool clientSide, std::uint16_t port) {
  asio::error_code ec;
  const auto peer = clientSide ? tls.socket().remote_endpoint(ec) : tls.socket().local_endpoint(ec);
  if (ec) return nullptr;
  const asio::ip::udp::endpoint at(peer.address(), clientSide ? port : 0);
  asio::ip::udp::socket socket(io);
  socket.open(at.protocol(), ec);
  if (!ec) {
    closeOnExec(socket.native_handle());
    if (clientSide)
      socket.connect(at, ec);
    else
      socket.bind(at, ec);
  }
  if (ec) {
    log("no datagram path: ", ec.message());
    return nullptr;
  }
  auto path = std::make_shared<DatagramPath>(std::move(socket), clientSide);
  if (!path->keyFrom(tls)) {
    log("no datagram path: the session has no keys for it");
    return nullptr;
  }
  return path;
}

std::uint16_t DatagramPath::localPort() const {
  asio::error_code ec;
  const auto ep = socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void DatagramPath::start(std::function<void(Slice)> onPacket, TokenBucket* receive,
                         unsigned ownOffload) {
  onPacket_ = std::move(onPacket);
  receiveBucket_ = receive;
  ownOffload_ = ownOffload;
  auto self = shared_from_this();
  asio::co_spawn(
      socket_.get_executor(), [self]() -> Task<void> { co_await self->receiveLoop(); },
      asio::detached);
  asio::co_spawn(
      socket_.get_executor(), [self]() -> Task<void> { co_await self->writeLoop(); },
      asio::detached);
  if (clientSide_)
    asio::co_spawn(
        socket_.get_executor(), [self]() -> Task<void> { co_await self->probeLoop(); },
        asio::detached);
}

void DatagramPath::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  probeTimer_.cancel();
  writeWake_.cancel();
  onPacket_ = nullptr;
}

bool DatagramPath::up(std::chrono::steady_clock::time_point now) const {
  return !closed_ && keys_ && (clientSide_ ? confirmed_ : peerKnown_) &&
         now - lastHeard_ < kSilence && sendCounter_ < kMaxCounter;
}

void DatagramPath::sealInto(Type type, std::initializer_list<Piece> pieces) {
  std::uint8_t* d = out_.get() + filled_ * kSlot;
  const std::uint64_t counter = ++sendCounter_;
  putU64(d, counter);
  std::uint8_t nonce[12];
  sealNonce(nonce, keys_->sealBase, counter);
  Aead& aead = keys_->seal;
  // The type and every piece but the last (small: headers) are put in place and sealed there;
  // the last (the payload) is sealed from where it is.
  std::uint8_t* at = d + kCounter;
  *at++ = std::uint8_t(type);
  const Piece* last = pieces.size() ? pieces.end() - 1 : nullptr;
  for (const Piece* piece = pieces.begin(); piece != last; ++piece) {
    std::memcpy(at, piece->first, piece->second);
    at += piece->second;
  }
  bool ok =
      aead.begin(nonce, d, kCounter) && aead.seal(d + kCounter, d + kCounter, at - d - kCounter);
  if (ok && last && last->second) {
    ok = aead.seal(at, last->first, last->second);
    at += last->second;
  }
  if (!(ok && aead.tag(at))) {
    ++stats_.dropped;
    return;
  }
  outLength_[filled_] = std::uint16_t(at + kTag - d);
  ++filled_;
}

bool DatagramPath::room() {
  if (filled_ == kSlots) flush();
  if (filled_ < kSlots) return true;
  ++stats_.dropped;
  return false;
}

void DatagramPath::seal(const VnetHeader& h, std::initializer_list<Piece> pieces) {
  if (h.needsCsum()) {
    const std::uint8_t where[4] = {std::uint8_t(h.csumStart >> 8), std::uint8_t(h.csumStart),
                                   std::uint8_t(h.csumOffset >> 8), std::uint8_t(h.csumOffset)};
    const Piece* p = pieces.begin();
    if (pieces.size() == 1)
      sealInto(Type::PartialPacket, {{where, sizeof where}, p[0]});
    else
      sealInto(Type::PartialPacket, {{where, sizeof where}, p[0], p[1]});
  } else {
    sealInto(Type::Packet, pieces);
  }
  ++stats_.sent;
}

bool DatagramPath::sendSegments(const std::uint8_t* packet, std::size_t n, const VnetHeader& h,
                                bool partial) {
  if (closed_ || !keys_) return false;
  return forEachSegment(
      packet, n, h, partial,
      [&](const VnetHeader& each, const std::uint8_t* headers, std::size_t headerLength,
          const std::uint8_t* payload, std::size_t length) {
        if (room()) seal(each, {{headers, headerLength}, {payload, length}});
      },
      kMaxPacket);
}

bool DatagramPath::send(const Slice& packet) {
  if (closed_ || !keys_ || packet.length <= kVnetHeader) return false;
  const std::size_t n = packet.length - kVnetHeader;
  if (n > kMaxPacket || !room()) return false;
  seal(loadVnet(packet.data()), {{packet.data() + kVnetHeader, n}});
  return true;
}

void DatagramPath::flush() {
  if (closed_ || waitingWritable_ || sentHead_ == filled_) return;
  if (!clientSide_ && !peerKnown_) {
    filled_ = sentHead_ = 0;
    return;
  }
  // Runs of datagrams of one size (the last of a run may be shorter), as the segments of an
  // offload packet are, go out as one send the kernel splits; the rest one by one.
  constexpr std::size_t kBatch = 16;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch * kSegments];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t runs[kBatch];
  sockaddr_storage to{};
  socklen_t toLength = 0;
  if (!clientSide_) {
    toLength = socklen_t(peer_.size());
    std::memcpy(&to, peer_.data(), toLength);
  }
  while (sentHead_ < filled_) {
    std::size_t count = 0, at = sentHead_, used = 0;
    while (count < kBatch && at < filled_) {
      const std::size_t size = outLength_[at];
      std::size_t run = 1, bytes = size;
      if (segmentSends_)
        while (at + run < filled_ && run < kSegments && outLength_[at + run - 1] == size &&
               outLength_[at + run] <= size && bytes + outLength_[at + run] <= kSendBytes)
          bytes += outLength_[at + run++];
      for (std::size_t i = 0; i < run; ++i)
        iov[used + i] = {out_.get() + (at + i) * kSlot, outLength_[at + i]};
      mmsghdr& m = msgs[count];
      m = {};
      m.msg_hdr.msg_iov = &iov[used];
      m.msg_hdr.msg_iovlen = run;
      if (toLength) {
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = toLength;
      }
      if (run > 1) {
        m.msg_hdr.msg_control = control[count];
        m.msg_hdr.msg_controllen = sizeof control[count];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t segment = std::uint16_t(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runs[count++] = run;
      used += run;
      at += run;
    }
    const int sent = ::sendmmsg(socket_.native_handle(), msgs, unsigned(count), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        waitingWritable_ = true;
        writeWake_.cancel();
        return;
      }
      if (errno == EINTR) continue;
      if (runs[0] > 1 && (errno == EIO || errno == EINVAL)) {
        // No segmentation on this path (a device without it, or an MTU below the datagrams):
        // one by one from now on.
        segmentSends_ = false;
        continue;
      }
      // The path refused it (no route, the peer's port closed): what was sealed is lost, as
      // a lost datagram would be.
      stats_.dropped += filled_ - sentHead_;
      break;
    }
    for (int i = 0; i < sent; ++i) sentHead_ += runs[i];
  }
  filled_ = sentHead_ = 0;
}

Task<void> DatagramPath::writeLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!waitingWritable_) {
      writeWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writeWake_.async_wait(useTuple);
      continue;
    }
    const auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, useTuple);
    if (closed_ || ec) break;
    waitingWritable_ = false;
    flush();
  }
}

Task<void> DatagramPath::probeLoop() {
  auto self = shared_from_this();
  // Quickly at first, so that a new session's packets move over soon; then every 10 s, which
  // also keeps a NAT's binding for the path.
  auto wait = std::chrono::milliseconds{0};
  while (!closed_) {
    if (filled_ < kSlots && sendCounter_ < kMaxCounter) {
      sealInto(Type::Probe, {});
      flush();
    }
    wait = confirmed_ ? std::chrono::milliseconds{10000}
                      : std::min(std::max(wait * 2, std::chrono::milliseconds{100}),
                                 std::chrono::milliseconds{10000});
    probeTimer_.expires_after(wait);
    co_await probeTimer_.async_wait(useTuple);
  }
}

bool DatagramPath::fresh(std::uint64_t counter) const {
  if (counter == 0) return false;
  if (counter > newest_) return true;
  if (newest_ - counter >= kWindow) return false;
  const std::size_t bit = counter % kWindow;
  return !(seen_[bit / 64] >> (bit % 64) & 1);
}

void DatagramPath::mark(std::uint64_t counter) {
  if (counter > newest_) {
    if (counter - newest_ >= kWindow) {
      seen_.fill(0);
    } else {
      for (std::uint64_t c = newest_ + 1; c < counter; ++c) {
        const std::size_t bit = c % kWindow;
        seen_[bit / 64] &= ~(std::uint64_t(1) << (bit % 64));
      }
    }
    newest_ = counter;
  }
  const std::size_t bit = counter % kWindow;
  seen_[bit / 64] |= std::uint64_t(1) << (bit % 64);
}

void DatagramPath::received(const std::uint8_t* at, std::size_t n,
                            const asio::ip::udp::endpoint& from,
                            std::chrono::steady_clock::time_point now) {
  if (n < kHead + kTag || n > kHead + kMaxReceived + kTag) {
    ++stats_.rejected;
    return;
  }
  const std::uint64_t counter = getU64(at);
  if (!fresh(counter)) {
    ++stats_.rejected;
    return;
  }
  // Opened straight into its place in the current block, [virtio-net header][packet], in one
  // pass: the type (and a partial packet's checksum place) land at the end of the room for the
  // header, which is written once they are read. Nothing opened is acted on before the tag is
  // checked.
  const std::size_t body = n - kCounter - kTag;
  const std::size_t need = kVnetHeader + 4 + body + 15;
  if (!in_ || inUsed_ + need > kBlockSize) {
    in_ = BlockRef::take();
    inUsed_ = kVnetAt;
  }
  std::uint8_t* opened = in_.data() + inUsed_ + kVnetHeader - 1;
  std::uint8_t nonce[12];
  sealNonce(nonce, keys_->openBase, counter);
  Aead& aead = keys_->open;
  if (!aead.begin(nonce, at, kCounter) || !aead.open(opened, at + kCounter, body) ||
      !aead.check(at + n - kTag)) {
    ++stats_.rejected;
    return;
  }
  const Type type = Type(opened[0]);
  mark(counter);
  lastHeard_ = now;
  if (!clientSide_ && (!peerKnown_ || from != peer_) && counter == newest_) {
    // Answers go where the newest authentic datagram came from (a NAT may have moved it).
    peer_ = from;
    peerKnown_ = true;
  }
  switch (type) {
    case Type::Probe:
      if (!clientSide_ && filled_ < kSlots && sendCounter_ < kMaxCounter)
        sealInto(Type::ProbeAnswer, {});
      return;
    case Type::ProbeAnswer:
      if (clientSide_) confirmed_ = true;
      return;
    case Type::Packet:
    case Type::PartialPacket: {
      const std::size_t skip = type == Type::PartialPacket ? 5 : 1;
      if (body <= skip || !onPacket_) return;
      const std::size_t packet = body - skip;
      // The packet's header goes right before it.
      const std::uint32_t offset = std::uint32_t(inUsed_ + skip - 1);
      std::uint8_t* place = opened + skip;
      VnetHeader h;
      if (skip > 1) {
        h.flags = VnetHeader::kNeedsCsum;
        h.csumStart = std::uint16_t(opened[1] << 8 | opened[2]);
        h.csumOffset = std::uint16_t(opened[3] << 8 | opened[4]);
        if (checkVnet(h, place, packet, kOffloadCsum)) {
          ++stats_.rejected;
          return;
        }
        if (!(ownOffload_ & kOffloadCsum)) {
          completeChecksum(place, packet, h);
          h = VnetHeader{};
        }
      }
      if (receiveBucket_ && !receiveBucket_->admit(packet, lastHeard_)) {
        ++stats_.dropped;
        return;
      }
      ++stats_.received;
      Slice s{in_, offset, std::uint32_t(kVnetHeader + packet)};
      storeVnet(s.data(), h);
      inUsed_ = (offset + kVnetHeader + packet + 15) & ~std::size_t(15);
      packets_.push_back(std::move(s));
      return;
    }
  }
  ++stats_.rejected;
}

Task<void> DatagramPath::receiveLoop() {
  auto self = shared_from_this();
  auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(kReads * kReadBuffer);
  mmsghdr msgs[kReads];
  iovec iov[kReads];
  sockaddr_storage from[kReads];
  alignas(cmsghdr) char control[kReads][CMSG_SPACE(sizeof(int))];
  while (!closed_) {
    for (std::size_t i = 0; i < kReads; ++i) {
      iov[i] = {buffers.get() + i * kReadBuffer, kReadBuffer};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got =
        ::recvmmsg(socket_.native_handle(), msgs, unsigned(kReads), MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
          errno != ECONNREFUSED)
        break;
      const auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, useTuple);
      if (ec) break;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < got && !closed_; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) {
        ++stats_.rejected;
        continue;
      }
      // The size of each datagram the kernel merged into this buffer (none: one datagram).
      std::size_t size = msgs[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int segment = 0;
          std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
          if (segment > 0) size = std::size_t(segment);
        }
      asio::ip::udp::endpoint sender;
      if (!clientSide_) {
        std::memcpy(sender.data(), &from[i], h.msg_namelen);
        sender.resize(h.msg_namelen);
      }
      const std::uint8_t* d = buffers.get() + std::size_t(i) * kReadBuffer;
      for (std::size_t off = 0; off < msgs[i].msg_len && !closed_; off += size)
        received(d + off, std::min(size, msgs[i].msg_len - off), sender, now);
    }
    if (!packets_.empty()) {
      coalesce(packets_, ownOffload_);
      for (Slice& p : packets_)
        if (onPacket_) onPacket_(std::move(p));
      packets_.clear();
    }
    // Answers the probes opened in this read.
    flush();
  }
}

}  // namespace plenvik::net
