// Two node sessions' ends over TLS on loopback in one loop: offload packets cross whole or
// finished for a peer without offload, a stream's bytes cross in order (with each way of
// carrying the frames: TLS records batched by the channel, OpenSSL on the sockets, sealed
// records with key changes), and a peer that sends frames or records it must not ends the
// session cleanly (the reason given, the streams reset, nothing handed on).

#include "mux.h"
#include "../../../devstack/hive/certs.h"
#include "offload.h"
#include "packets.h"

#include <gtest/gtest.h>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <functional>

#include <sys/socket.h>

using namespace plenvik;
using namespace plenvik::net;
using asio::ip::tcp;

namespace {

constexpr unsigned kAll = kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadUso;

// How the channels carry the frames: TLS records batched by the channel, OpenSSL on the
// sockets (as where the kernel offers TLS), or sealed records (a new key every 3 records).
enum class Carry { Batched, OnSockets, Sealed };

class MuxPair {
 public:
  // `b` is the node's end; `a` the core's, with what it believes of b's device.
  // `datagrams`: the two ends also get datagram paths, a's through `wire` to b's.
  MuxPair(unsigned bOffload, unsigned aBelieves, Carry carry = Carry::Batched,
          bool datagrams = false) {
    const bool kernelTls = carry == Carry::OnSockets;
    const auto ca = hive::Pem{hive::readFile(PLENVIK_TEST_PKI "/ca.pem"),
                              hive::readFile(PLENVIK_TEST_PKI "/ca.key")};
    const auto leaf = hive::issue(ca, "node1.test", {"127.0.0.1"});
    server_.use_certificate_chain(asio::buffer(leaf.cert));
    server_.use_private_key(asio::buffer(leaf.key), asio::ssl::context::pem);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_), served(io_);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
    auto ta = std::make_unique<TlsChannel>(std::move(client), client_.native_handle(),
                                           TlsChannel::Role::Client, kernelTls);
    auto tb = std::make_unique<TlsChannel>(std::move(served), server_.native_handle(),
                                           TlsChannel::Role::Server, kernelTls);
    int shaken = 0;
    asio::co_spawn(io_, ta->handshake(),
                   [&](std::exception_ptr, std::error_code ec) { shaken += ec ? 10 : 1; });
    asio::co_spawn(io_, tb->handshake(),
                   [&](std::exception_ptr, std::error_code ec) { shaken += ec ? 10 : 1; });
    EXPECT_TRUE(run([&] { return shaken >= 2; }));
    EXPECT_EQ(shaken, 2) << "handshake failed";
    if (carry == Carry::Sealed) {
      // A hello and its answer through TLS first, as a session has (the client reads the
      // node's session tickets with the answer), then both switch.
      std::uint8_t hello[5] = {}, answer[2] = {};
      int exchanged = 0;
      const auto counted = [&](std::exception_ptr, std::error_code ec) {
        exchanged += ec ? 10 : 1;
      };
      asio::co_spawn(io_, ta->writeAll(reinterpret_cast<const std::uint8_t*>("hello"), 5), counted);
      asio::co_spawn(io_, tb->readExact(hello, 5), counted);
      EXPECT_TRUE(run([&] { return exchanged >= 2; }));
      asio::co_spawn(io_, tb->writeAll(reinterpret_cast<const std::uint8_t*>("ok"), 2), counted);
      asio::co_spawn(io_, ta->readExact(answer, 2), counted);
      EXPECT_TRUE(run([&] { return exchanged >= 4; }));
      EXPECT_EQ(exchanged, 4) << "hello failed";
      for (auto* t : {ta.get(), tb.get()}) {
        t->setRecordsPerKey(3);
        EXPECT_TRUE(t->canSeal());
        EXPECT_TRUE(t->startSealing());
      }
    }
    std::shared_ptr<DatagramPath> da, db;
    if (datagrams) {
      const auto loopback = asio::ip::make_address("127.0.0.1");
      asio::ip::udp::socket bs(io_, asio::ip::udp::endpoint(loopback, 0));
      wire.open(asio::ip::udp::v4());
      wire.bind(asio::ip::udp::endpoint(loopback, 0));
      wire.non_blocking(true);
      asio::ip::udp::socket as(io_, asio::ip::udp::v4());
      as.connect(wire.local_endpoint());
      nodeEnd = bs.local_endpoint();
      da = std::make_shared<DatagramPath>(std::move(as), true);
      db = std::make_shared<DatagramPath>(std::move(bs), false);
      EXPECT_TRUE(da->keyFrom(*ta));
      EXPECT_TRUE(db->keyFrom(*tb));
    }
    aSocket = ta->socket().native_handle();
    a = std::make_shared<Mux>(std::move(ta), true);
    b = std::make_shared<Mux>(std::move(tb), false);
    Mux::Handlers ha, hb;
    ha.closed = [this](const std::string& why) { aClosed = why; };
    hb.closed = [this](const std::string& why) { bClosed = why; };
    hb.packet = [this](Slice p) { received.push_back(std::move(p)); };
    ha.packet = [this](Slice p) { aReceived.push_back(std::move(p)); };
    hb.open = [this](std::shared_ptr<MuxStream> s, std::string) {
      s->accept();
      opened.push_back(s);
    };
    Mux::Options oa, ob;
    oa.peerOffload = aBelieves;
    ob.ownOffload = bOffload;
    a->start(std::move(ha), oa);
    b->start(std::move(hb), ob);
    if (da) a->attachDatagrams(da);
    if (db) b->attachDatagrams(db);
  }
  ~MuxPair() {
    a->close("test over");
    b->close("test over");
    io_.run_for(std::chrono::milliseconds{50});
  }

  // Runs the loop until `done` holds (at most 5 s of real time).
  bool run(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds{5});
      if (wire.is_open()) pumpWire();
    }
    return true;
  }

  // Passes the datagrams on that reached the wire: the core's to the node (through `onWay`,
  // which may change one or drop it), the node's back to where the core's came from.
  void pumpWire() {
    std::uint8_t buffer[4096];
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      const std::size_t n = wire.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      if (from == nodeEnd) {
        wire.send_to(asio::buffer(buffer, n), coreEnd, 0, ec);
        continue;
      }
      coreEnd = from;
      std::vector<std::uint8_t> d(buffer, buffer + n);
      if (onWay && !onWay(d)) continue;
      wire.send_to(asio::buffer(d), nodeEnd, 0, ec);
      lastFromCore = d;
    }
  }
  bool datagramsUp() const {
    const auto now = std::chrono::steady_clock::now();
    return a->datagrams()->up(now) && b->datagrams()->up(now);
  }

  // A frame of `type` whose header claims `length` payload bytes, followed by `payload`.
  void raw(Frame type, std::uint32_t id, std::uint32_t length,
           const std::vector<std::uint8_t>& payload = {}) {
    Slice s{BlockRef::take(), 0, std::uint32_t(kFrameHeader + payload.size())};
    putHeader(s.data(), type, id, length);
    if (!payload.empty()) std::memcpy(s.data() + kFrameHeader, payload.data(), payload.size());
    a->queue(std::move(s));
  }

  // A GsoPacket frame of the header and packet, as they are.
  void gsoFrame(const VnetHeader& h, const std::vector<std::uint8_t>& packet);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ssl::context server_{asio::ssl::context::tls_server};
  asio::ssl::context client_{asio::ssl::context::tls_client};
  std::shared_ptr<Mux> a, b;
  int aSocket = -1;  // a's connection, for bytes that bypass its channel
  std::string aClosed, bClosed;
  std::vector<Slice> received, aReceived;
  std::vector<std::shared_ptr<MuxStream>> opened;
  asio::ip::udp::socket wire{io_};
  asio::ip::udp::endpoint nodeEnd, coreEnd;
  std::function<bool(std::vector<std::uint8_t>&)> onWay;
  std::vector<std::uint8_t> lastFromCore;
};

// [virtio-net header][packet] as a GsoPacket payload.
std::vector<std::uint8_t> withHeader(const VnetHeader& h, const std::vector<std::uint8_t>& p) {
  std::vector<std::uint8_t> out(kVnetHeader);
  storeVnet(out.data(), h);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

void MuxPair::gsoFrame(const VnetHeader& h, const std::vector<std::uint8_t>& packet) {
  const auto f = withHeader(h, packet);
  raw(Frame::GsoPacket, 0, std::uint32_t(f.size()), f);
}

VnetHeader tso4(std::uint16_t mss) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = VnetHeader::kGsoTcp4;
  h.gsoSize = mss;
  h.csumStart = 20;
  h.csumOffset = 16;
  h.hdrLen = 40;
  return h;
}

Slice inBlock(const VnetHeader& h, const std::vector<std::uint8_t>& p) {
  Slice s{BlockRef::take(), kVnetAt, std::uint32_t(kVnetHeader + p.size())};
  storeVnet(s.data(), h);
  std::memcpy(s.data() + kVnetHeader, p.data(), p.size());
  return s;
}

}  // namespace

TEST(CoreMux, OffloadPacketsCrossWholeOrFinishedForAPeerWithout) {
  const auto whole = packets::packet(4, 6, 20000);
  const auto gso = packets::partial(whole);
  {
    MuxPair pair(kAll, kAll);
    ASSERT_TRUE(pair.a->sendPacket(inBlock(tso4(1360), gso)));
    ASSERT_TRUE(pair.run([&] { return !pair.received.empty(); }));
    ASSERT_EQ(pair.received.size(), 1u);
    const Slice& p = pair.received[0];
    EXPECT_EQ(loadVnet(p.data()).gsoSize, 1360);
    EXPECT_EQ(std::vector<std::uint8_t>(p.data() + kVnetHeader, p.data() + p.length), gso);
  }
  for (const Carry carry : {Carry::Batched, Carry::OnSockets, Carry::Sealed}) {
    SCOPED_TRACE(carry == Carry::OnSockets ? "OpenSSL on the sockets"
                 : carry == Carry::Sealed  ? "sealed records"
                                           : "records batched by the channel");
    MuxPair pair(0, 0, carry);
    ASSERT_TRUE(pair.a->sendPacket(inBlock(tso4(1360), gso)));
    ASSERT_TRUE(pair.run([&] { return pair.received.size() >= 15; }));
    EXPECT_EQ(pair.received.size(), 15u);
    std::size_t payload = 0;
    for (const auto& s : pair.received) {
      EXPECT_TRUE(loadVnet(s.data()).plain());
      const std::vector<std::uint8_t> p(s.data() + kVnetHeader, s.data() + s.length);
      EXPECT_LE(p.size(), 1400u);
      EXPECT_TRUE(packets::transportChecksumOk(p));
      payload += p.size() - 40;
    }
    EXPECT_EQ(payload, 20000u);
    // A partial checksum alone is completed.
    VnetHeader csum;
    csum.flags = VnetHeader::kNeedsCsum;
    csum.csumStart = 20;
    csum.csumOffset = 16;
    const auto small = packets::packet(4, 6, 300);
    ASSERT_TRUE(pair.a->sendPacket(inBlock(csum, packets::partial(small))));
    ASSERT_TRUE(pair.run([&] { return pair.received.size() == 16; }));
    const Slice& last = pair.received.back();
    EXPECT_EQ(std::vector<std::uint8_t>(last.data() + kVnetHeader, last.data() + last.length),
              small);
    // A stream's bytes both ways, more than a window's worth.
    auto stream = pair.a->openStream("127.0.0.1:80");
    ASSERT_TRUE(pair.run([&] { return !pair.opened.empty(); }));
    std::vector<std::uint8_t> sent(3 * kStreamWindow), got;
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i * 13 + i / 65536);
    std::size_t at = 0;
    ASSERT_TRUE(pair.run([&] {
      auto& far = *pair.opened[0];
      std::vector<iovec> iov(64);
      const std::size_t k = far.peek(iov.data(), iov.size());
      std::size_t n = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const auto* b = static_cast<const std::uint8_t*>(iov[i].iov_base);
        got.insert(got.end(), b, b + iov[i].iov_len);
        n += iov[i].iov_len;
      }
      far.consumed(n);
      if (at < sent.size()) at += stream->send(sent.data() + at, sent.size() - at);
      return got.size() == sent.size();
    }));
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(pair.aClosed.empty() && pair.bClosed.empty());
  }
}

TEST(CoreMux, PacketsTakeTheDatagramPathOnceItIsUpAndOnlyAuthenticOnesArrive) {
  // An offload packet crosses as its MTU-sized segments, one per datagram, and the receiver,
  // whose device takes offload packets, merges them back into the same packet.
  MuxPair pair(kAll, kAll, Carry::Batched, true);
  ASSERT_TRUE(pair.run([&] { return pair.datagramsUp(); }));
  const auto gso = packets::partial(packets::packet(4, 6, 20000));
  ASSERT_TRUE(pair.a->sendPacket(inBlock(tso4(1360), gso)));
  ASSERT_TRUE(pair.run([&] { return pair.b->datagrams()->stats().received == 15; }));
  // However the reads split them, the merged packets are the 15 segments again, in order.
  std::vector<Slice> segments;
  for (const Slice& s : pair.received) {
    const VnetHeader h = loadVnet(s.data());
    if (h.plain()) {
      segments.push_back(s);
      continue;
    }
    EXPECT_EQ(h.gsoSize, 1360);
    EXPECT_EQ(checkVnet(h, s.data() + kVnetHeader, s.length - kVnetHeader, kAll), nullptr);
    ASSERT_TRUE(segment(s.data() + kVnetHeader, s.length - kVnetHeader, h, segments));
  }
  EXPECT_LT(pair.received.size(), 15u);
  ASSERT_EQ(segments.size(), 15u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::vector<std::uint8_t> p(segments[i].data() + kVnetHeader,
                                      segments[i].data() + segments[i].length);
    EXPECT_TRUE(packets::transportChecksumOk(p)) << i;
    const std::uint32_t seq = std::uint32_t(p[24]) << 24 | p[25] << 16 | p[26] << 8 | p[27];
    EXPECT_EQ(seq, 1000 + i * 1360) << i;
  }
  pair.received.clear();
  // The other way.
  const auto answer = packets::packet(6, 17, 1000);
  ASSERT_TRUE(pair.b->sendPacket(answer.data(), answer.size()));
  ASSERT_TRUE(pair.run([&] { return !pair.aReceived.empty(); }));
  const Slice& got = pair.aReceived[0];
  EXPECT_EQ(std::vector<std::uint8_t>(got.data() + kVnetHeader, got.data() + got.length), answer);
  EXPECT_EQ(pair.a->datagrams()->stats().received, 1u);

  // What an attacker on the way can do: repeat a datagram, change one, send a short one.
  // Nothing of it arrives, and the session carries on.
  const auto small = packets::packet(4, 17, 200);
  const std::vector<std::uint8_t> repeated = pair.lastFromCore;
  pair.wire.send_to(asio::buffer(repeated), pair.nodeEnd);
  pair.wire.send_to(asio::buffer(repeated.data(), 20), pair.nodeEnd);
  pair.onWay = [](std::vector<std::uint8_t>& d) {
    d[DatagramPath::kCounter + 5] ^= 1;
    return true;
  };
  ASSERT_TRUE(pair.a->sendPacket(small.data(), small.size()));
  ASSERT_TRUE(pair.run([&] { return pair.b->datagrams()->stats().rejected >= 3; }));
  pair.onWay = nullptr;
  ASSERT_TRUE(pair.a->sendPacket(small.data(), small.size()));
  ASSERT_TRUE(pair.run([&] { return pair.received.size() == 1; }));
  EXPECT_EQ(pair.b->datagrams()->stats().rejected, 3u);
  const Slice& last = pair.received.back();
  EXPECT_EQ(std::vector<std::uint8_t>(last.data() + kVnetHeader, last.data() + last.length), small);
  EXPECT_TRUE(pair.aClosed.empty() && pair.bClosed.empty());

  // Segments larger than a datagram takes (of a device with a larger MTU) go in the session.
  const auto viaDatagrams = pair.b->datagrams()->stats().received;
  ASSERT_TRUE(pair.a->sendPacket(inBlock(tso4(1448), gso)));
  ASSERT_TRUE(pair.run([&] { return pair.received.size() == 2; }));
  EXPECT_EQ(loadVnet(pair.received.back().data()).gsoSize, 1448);
  EXPECT_EQ(pair.b->datagrams()->stats().received, viaDatagrams);

  // Segments with partial checksums reaching a side whose device would not finish them are
  // finished on arrival.
  MuxPair plain(0, kAll, Carry::Batched, true);
  ASSERT_TRUE(plain.run([&] { return plain.datagramsUp(); }));
  ASSERT_TRUE(plain.a->sendPacket(inBlock(tso4(1360), gso)));
  ASSERT_TRUE(plain.run([&] { return plain.received.size() >= 15; }));
  for (const Slice& s : plain.received) {
    EXPECT_TRUE(loadVnet(s.data()).plain());
    EXPECT_TRUE(packets::transportChecksumOk(
        std::vector<std::uint8_t>(s.data() + kVnetHeader, s.data() + s.length)));
  }
}

TEST(CoreMux, WhileItsProbesGoUnansweredTheClientSendsPacketsInTheSession) {
  MuxPair pair(kAll, kAll, Carry::Batched, true);
  pair.onWay = [](std::vector<std::uint8_t>&) { return false; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{300};
  pair.run([&] { return std::chrono::steady_clock::now() > deadline; });
  EXPECT_FALSE(pair.a->datagrams()->up(std::chrono::steady_clock::now()));
  const auto small = packets::packet(4, 17, 200);
  ASSERT_TRUE(pair.a->sendPacket(small.data(), small.size()));
  ASSERT_TRUE(pair.run([&] { return !pair.received.empty(); }));
  EXPECT_EQ(pair.b->datagrams()->stats().received, 0u);
  // Once the path lets them through, the next probe's answer moves the packets over.
  pair.onWay = nullptr;
  ASSERT_TRUE(pair.run([&] { return pair.datagramsUp(); }));
  ASSERT_TRUE(pair.a->sendPacket(small.data(), small.size()));
  ASSERT_TRUE(pair.run([&] { return pair.received.size() == 2; }));
  EXPECT_EQ(pair.b->datagrams()->stats().received, 1u);
}

TEST(CoreMux, APeerSendingWhatItMustNotEndsTheSessionCleanly) {
  const auto gso = packets::partial(packets::packet(4, 6, 20000));
  const auto with = [](auto change) {
    VnetHeader h = tso4(1360);
    change(h);
    return h;
  };
  struct Case {
    const char* what;
    unsigned bOffload;
    std::function<void(MuxPair&)> send;
    const char* reason;
    Carry carry = Carry::Batched;
  };
  // Bytes on a's connection behind its channel's back (sealed records only).
  const auto onWire = [](MuxPair& p, std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::send(p.aSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  };
  const auto record = [](std::uint32_t length, std::size_t body) {
    std::vector<std::uint8_t> r(4 + body, 0x5a);
    putU32(r.data(), length);
    return r;
  };
  const Case cases[] = {
      {"an unknown frame type", kAll, [](MuxPair& p) { p.raw(Frame(99), 0, 0); }, "unknown frame"},
      {"a frame larger than any", kAll, [](MuxPair& p) { p.raw(Frame::Data, 1, 70000); },
       "frame too large"},
      {"a packet frame without a packet", kAll, [](MuxPair& p) { p.raw(Frame::Packet, 0, 0); },
       "bad packet frame"},
      {"an offload frame with only its header", kAll,
       [](MuxPair& p) { p.raw(Frame::GsoPacket, 0, 10, std::vector<std::uint8_t>(10, 0)); },
       "bad packet frame"},
      {"an unknown segmentation type", kAll,
       [&](MuxPair& p) { p.gsoFrame(with([](VnetHeader& h) { h.gsoType = 42; }), gso); },
       "bad offload packet: unknown segmentation type"},
      {"a checksum outside the packet", kAll,
       [&](MuxPair& p) { p.gsoFrame(with([](VnetHeader& h) { h.csumStart = 65000; }), gso); },
       "bad offload packet: checksum position outside the packet"},
      {"segments of one byte", kAll, [&](MuxPair& p) { p.gsoFrame(tso4(1), gso); },
       "bad offload packet: malformed segmentation packet"},
      {"offload to a device without it", 0, [&](MuxPair& p) { p.gsoFrame(tso4(1360), gso); },
       "bad offload packet: offload not agreed"},
      {"stream data beyond the window", kAll,
       [](MuxPair& p) {
         auto s = p.a->openStream("127.0.0.1:80");
         ASSERT_TRUE(p.run([&] { return !p.opened.empty(); }));
         const std::vector<std::uint8_t> chunk(60000, 'x');
         for (std::size_t sent = 0; sent <= kStreamWindow; sent += chunk.size())
           p.raw(Frame::Data, s->id(), std::uint32_t(chunk.size()), chunk);
       },
       "stream data beyond its window"},
      {"frames in sealed records, one too large", kAll,
       [](MuxPair& p) { p.raw(Frame::Data, 1, 70000); }, "frame too large", Carry::Sealed},
      {"a sealed record longer than any", kAll,
       [&](MuxPair& p) { onWire(p, record(TlsChannel::kMaxRecord + 1, 64)); }, "bad record",
       Carry::Sealed},
      {"a sealed record of nothing", kAll, [&](MuxPair& p) { onWire(p, record(0, 16)); },
       "bad record", Carry::Sealed},
      {"a sealed record that does not open", kAll,
       [&](MuxPair& p) { onWire(p, record(100, 100 + TlsChannel::kRecordTag)); }, "bad record",
       Carry::Sealed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MuxPair pair(c.bOffload, kAll, c.carry);
    c.send(pair);
    ASSERT_TRUE(pair.run([&] { return !pair.bClosed.empty() && !pair.aClosed.empty(); }))
        << "b: " << pair.bClosed << ", a: " << pair.aClosed;
    EXPECT_EQ(pair.bClosed, c.reason);
    EXPECT_TRUE(pair.received.empty());
    EXPECT_EQ(pair.b->openStreams(), 0u);
    for (const auto& s : pair.opened) EXPECT_TRUE(s->wasReset());
  }
}
