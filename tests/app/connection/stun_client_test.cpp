// The STUN client: the request bytes, the response decoding rules, the server entries, the
// timers, and whole probes against the development stack's STUN servers and a scripted peer.

#include "app/connection/stun_client.h"

#include "net_world.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>

namespace nettest {
namespace {

using app::Milliseconds;
using app::StunProbe;

// A transaction id has 12 bytes. Together with the 8 bytes before it, it fills the 20-byte message
// header.
const QByteArray kId = QByteArray::fromHex("0102030405060708090a0b0c");

// A message of `type` with the cookie, the transaction id and the attributes (each padded).
QByteArray message(quint16 type, const QByteArray& id,
                   const std::vector<std::pair<quint16, QByteArray>>& attributes,
                   quint32 cookie = app::kStunMagicCookie) {
  QByteArray body;
  for (const auto& [t, value] : attributes) {
    QByteArray head(4, '\0');
    qToBigEndian<quint16>(t, head.data());
    // The length field counts the value alone, without its padding. A reader has to round it up to
    // find the next attribute.
    qToBigEndian<quint16>(static_cast<quint16>(value.size()), head.data() + 2);
    // The outer % 4 keeps a value that already fits from getting four extra bytes: size 5 gives 3
    // bytes of padding, size 8 gives (4 - 0) % 4 = 0.
    body += head + value + QByteArray((4 - value.size() % 4) % 4, '\0');
  }
  QByteArray out(8, '\0');
  qToBigEndian<quint16>(type, out.data());
  // The message length covers the attributes with their padding but not the 20-byte header, so a
  // message without attributes says 0.
  qToBigEndian<quint16>(static_cast<quint16>(body.size()), out.data() + 2);
  qToBigEndian<quint32>(cookie, out.data() + 4);
  return out + id + body;
}

// The XOR-MAPPED-ADDRESS value of an address and port for transaction `id`.
QByteArray xorAddress(const QHostAddress& address, quint16 port, const QByteArray& id) {
  // The mask is the cookie followed by the transaction id, 16 bytes in all. An IPv4 address uses
  // only the first four, so its coded form does not depend on the id; an IPv6 address uses all of
  // them.
  QByteArray mask(4, '\0');
  qToBigEndian<quint32>(app::kStunMagicCookie, mask.data());
  mask += id;
  QByteArray value(4, '\0');
  // The second byte is the address family, 1 for IPv4 and 2 for IPv6. The first byte stays zero.
  value[1] = address.protocol() == QAbstractSocket::IPv6Protocol ? 2 : 1;
  // The port is combined with the upper half of the cookie. Port 7086 is 0x1BAE, and 0x1BAE ^
  // 0x2112 = 0x3ABC, the value in the hand-written response below.
  qToBigEndian<quint16>(port ^ 0x2112, value.data() + 2);
  QByteArray raw;
  if (value[1] == 1) {
    raw.resize(4);
    qToBigEndian<quint32>(address.toIPv4Address(), raw.data());
  } else {
    const Q_IPV6ADDR a = address.toIPv6Address();
    raw = QByteArray(reinterpret_cast<const char*>(a.c), 16);
  }
  for (int i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(raw[i] ^ mask[i]);
  return value + raw;
}

// The older form, with port and address in plain bytes. The family is fixed to 1, so it takes IPv4
// addresses only. The tests use it as an attribute that the parser must not accept as the answer.
QByteArray mappedAddress(const QHostAddress& address, quint16 port) {
  QByteArray value(8, '\0');
  value[1] = 1;
  qToBigEndian<quint16>(port, value.data() + 2);
  qToBigEndian<quint32>(address.toIPv4Address(), value.data() + 4);
  return value;
}

TEST(StunCodec, TheBindingRequestIsTwentyBytesWithTheCookieAndTheTransactionId) {
  const QByteArray request = app::stunBindingRequest(kId);
  ASSERT_EQ(request.size(), 20);
  // Type 0x0001, then length 0 because there are no attributes, then the cookie.
  EXPECT_EQ(request.left(8).toHex(), "000100002112a442");
  EXPECT_EQ(request.mid(8), kId);
}

TEST(StunCodec, ServerEntriesGiveHostAndPort) {
  // 3478 is the port when an entry names none, and also when the text after the colon is no
  // number. In a bare IPv6 address the last colon belongs to the address, so a port can follow
  // only after brackets.
  struct Case {
    const char* entry;
    const char* host;
    int port;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", 3478},
      {"192.0.2.7:19302", "192.0.2.7", 19302},
      {"192.0.2.7:abc", "192.0.2.7", 3478},
      {"stun.example.test:3479", "stun.example.test", 3479},
      {"[2001:db8::1]:3478", "2001:db8::1", 3478},
      {"[2001:db8::1]:5349", "2001:db8::1", 5349},
      // IPv6 without a port, with and without brackets: the address stays whole.
      {"[2001:db8::1]", "2001:db8::1", 3478},
      {"2001:db8::1", "2001:db8::1", 3478},
      {"::1", "::1", 3478},
      {"[::1]:40002", "::1", 40002},
  };
  for (const Case& c : cases) {
    const app::StunServerEntry e = app::parseStunServer(QString::fromLatin1(c.entry));
    EXPECT_EQ(e.host.toStdString(), c.host) << c.entry;
    EXPECT_EQ(e.port, c.port) << c.entry;
  }
}

TEST(StunCodec, ASuccessResponseGivesTheXoredAddress) {
  // X-Address 5E 12 A4 43 is 127.0.0.1, X-Port 0x3ABC is 7086.
  const QByteArray value = QByteArray::fromHex("00013abc5e12a443");
  // The bytes are written by hand, not made by xorAddress, so a mistake in that helper cannot
  // cancel out the same mistake in the parser.
  auto got = StunProbe::parseResponse(message(0x0101, kId, {{0x0020, value}}), kId);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, QHostAddress(QStringLiteral("127.0.0.1")));
  EXPECT_EQ(got->second, 7086);

  // An IPv6 address is the case in which the transaction id takes part in the decoding, through
  // the last 12 bytes of the mask.
  const QHostAddress v6(QStringLiteral("2001:db8:113::10"));
  got = StunProbe::parseResponse(message(0x0101, kId, {{0x0020, xorAddress(v6, 4242, kId)}}), kId);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, v6);
  EXPECT_EQ(got->first.toString(), "2001:db8:113::10");
  EXPECT_EQ(got->second, 4242);
}

TEST(StunCodec, DatagramsThatAreNoAnswerToThisRequestGiveNothing) {
  const QHostAddress a(QStringLiteral("203.0.113.10"));
  // 20 bytes of header, 4 of attribute head and 8 of value: 32 bytes in all. Most of the cases
  // below change one thing about it.
  const QByteArray good = message(0x0101, kId, {{0x0020, xorAddress(a, 1000, kId)}});
  QByteArray longer = good + QByteArray("trailing");
  QByteArray shorter = good.left(good.size() - 1);
  // An attribute that says it runs past the end of the message.
  QByteArray overrun = good;
  // Byte 22 is the length field of the first attribute: 20 bytes of header and 2 of attribute type
  // come before it. It now claims 200 bytes where 8 follow.
  qToBigEndian<quint16>(200, overrun.data() + 22);
  // The foreign-id case uses this id in the address mask too, so the response is consistent in
  // itself and only the id comparison can refuse it.
  const QByteArray otherId = QByteArray::fromHex("ffffffffffffffffffffffff");
  struct Case {
    const char* what;
    QByteArray datagram;
    bool accepted;
  } cases[] = {
      {"a valid response", good, true},
      {"bytes beyond the message", longer, true},
      {"shorter than its length", shorter, false},
      {"under 20 bytes", good.left(19), false},
      {"an error response", message(0x0111, kId, {{0x0009, QByteArray::fromHex("00000400")}}),
       false},
      {"a request", message(0x0001, kId, {}), false},
      {"no magic cookie", message(0x0101, kId, {{0x0020, xorAddress(a, 1000, kId)}}, 0x01020304),
       false},
      {"a foreign transaction id",
       message(0x0101, otherId, {{0x0020, xorAddress(a, 1000, otherId)}}), false},
      {"only MAPPED-ADDRESS", message(0x0101, kId, {{0x0001, mappedAddress(a, 1000)}}), false},
      {"an attribute past the end", overrun, false},
      {"family 2 with length 8",
       message(0x0101, kId, {{0x0020, QByteArray::fromHex("00023abc5e12a443")}}), false},
      {"no attributes", message(0x0101, kId, {}), false},
  };
  // The family 2 case carries four address bytes where IPv6 needs sixteen. Bytes after the stated
  // length do no harm, but a datagram that ends before it is refused.
  for (const Case& c : cases)
    EXPECT_EQ(StunProbe::parseResponse(c.datagram, kId).has_value(), c.accepted) << c.what;
}

TEST(StunCodec, UnknownAttributesAreSkippedWithTheirPadding) {
  const QHostAddress a(QStringLiteral("198.51.100.3"));
  // SOFTWARE of length 5 (3 bytes of padding), MAPPED-ADDRESS, then XOR-MAPPED-ADDRESS.
  const QByteArray d =
      message(0x0101, kId,
              {{0x8022, QByteArray("abcde")},
               {0x0001, mappedAddress(QHostAddress(QStringLiteral("10.0.0.1")), 1)},
               {0x0020, xorAddress(a, 9, kId)}});
  const auto got = StunProbe::parseResponse(d, kId);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, a);
  // A family-2 value too short for IPv6 falls through to the next attribute.
  const QByteArray d2 =
      message(0x0101, kId,
              {{0x0020, QByteArray::fromHex("00023abc5e12a443")}, {0x0020, xorAddress(a, 9, kId)}});
  ASSERT_TRUE(StunProbe::parseResponse(d2, kId));
  EXPECT_EQ(StunProbe::parseResponse(d2, kId)->first, a);
}

TEST(StunCodec, TimersAndTheirJitterStayInTheirRanges) {
  // The random source gets a bound and returns a number below it. These two always return the
  // lowest and the highest such number, so the ends of each range can be checked exactly.
  StunProbe low(QStringLiteral("127.0.0.1"), 1, false, [](quint32) { return 0u; });
  StunProbe high(QStringLiteral("127.0.0.1"), 1, false, [](quint32 bound) { return bound - 1; });
  EXPECT_EQ(low.retransmitTimeout(0), Milliseconds(700));
  EXPECT_EQ(high.retransmitTimeout(0), Milliseconds(849));
  // The base doubles from 700 to 1,400 ms with the attempt, while the jitter stays at 0 to 149 ms.
  EXPECT_EQ(low.retransmitTimeout(1), Milliseconds(1400));
  EXPECT_EQ(high.retransmitTimeout(1), Milliseconds(1549));
  // Doubling alone would give 700 * 16 = 11,200 ms here.
  EXPECT_EQ(low.retransmitTimeout(4), Milliseconds(5000)) << "capped at 5 s";
  // The pause between attempts is 200 ms plus a jitter of 0 to 199 ms.
  EXPECT_EQ(low.retryBackoff(0), Milliseconds(200));
  EXPECT_EQ(high.retryBackoff(0), Milliseconds(399));
  // The secure source draws within its bound.
  StunProbe real(QStringLiteral("127.0.0.1"), 1, false);
  // The values are random here, so only the range can be checked, over 50 draws.
  for (int i = 0; i < 50; ++i) {
    const auto t = real.retransmitTimeout(0);
    EXPECT_GE(t, Milliseconds(700));
    EXPECT_LE(t, Milliseconds(849));
  }
}

TEST(StunCodec, TheAddressAskedFollowsTheFamilyPreference) {
  const QHostAddress v4a(QStringLiteral("192.0.2.1")), v4b(QStringLiteral("192.0.2.2")),
      v6(QStringLiteral("2001:db8::1"));
  // The flag is a preference, not a filter. The first address of the wanted family wins wherever
  // it stands in the list, and with none of that family the first address of the other one is
  // used. Only an empty list gives nothing.
  EXPECT_EQ(StunProbe::pickAddress({v6, v4a, v4b}, false), v4a);
  EXPECT_EQ(StunProbe::pickAddress({v4a, v6}, true), v6);
  EXPECT_EQ(StunProbe::pickAddress({v4a, v4b}, true), v4a) << "only IPv4: the first one";
  EXPECT_EQ(StunProbe::pickAddress({v6}, false), v6);
  EXPECT_FALSE(StunProbe::pickAddress({}, false));
}

class StunProbes : public NetWorld {
 protected:
  void SetUp() override {
    NetWorld::SetUp();
    startNetStack();
  }
  // Always draws 0, so each timer equals its base value and a test can move the clock to the exact
  // millisecond at which it fires.
  static app::StunRandom noJitter() {
    return [](quint32) { return 0u; };
  }
  // Uses the server without a check, so the name must belong to a running one. The IPv6 test
  // therefore looks for "stun6" before it calls this.
  app::StunServerEntry entry(const char* name) const {
    return app::parseStunServer(stunServer(QString::fromLatin1(name))->entry());
  }
  // With `times` left at -1 the mode holds for both attempts of a probe. With 1 it covers only the
  // first request, and the next one gets a normal answer.
  void setMode(const char* name, const char* mode, int times = -1) {
    control(QStringLiteral("/control/stun"),
            Json{{"server", name}, {"mode", mode}, {"times", times}});
  }
};

TEST_F(StunProbes, TheMappedAddressComesFromTheStunServer) {
  const auto e = entry("stun1");
  StunProbe probe(e.host, e.port, false);
  const app::StunResult r = await(probe.run());
  EXPECT_EQ(r.text(), "203.0.113.10") << "the stack's public address";
  // One request shows that the first reply was accepted and nothing was sent again.
  EXPECT_EQ(stunRequests(QStringLiteral("stun1")), 1);
}

TEST_F(StunProbes, AnIpv6ServerGivesTheIpv6MappedAddress) {
  if (!stunServer(QStringLiteral("stun6"))) GTEST_SKIP() << "no IPv6 loopback here";
  // The entry is "[::1]:port"; the socket is bound to the IPv6 wildcard.
  const auto e = entry("stun6");
  EXPECT_EQ(e.host, "::1");
  StunProbe probe(e.host, e.port, true);
  EXPECT_EQ(await(probe.run()).text(), "2001:db8:113::10");
}

TEST_F(StunProbes, RepliesToIgnoreAreWaitedOutOverBothAttempts) {
  for (const char* mode : {"error", "foreign_id", "no_xor", "silent"}) {
    SCOPED_TRACE(mode);
    // The request counts start again for each mode; the waits for exactly 1 and 2 requests below
    // depend on it.
    control(QStringLiteral("/control/reset"), Json::object());
    setMode("stun2", mode);
    const auto e = entry("stun2");
    StunProbe probe(e.host, e.port, false, noJitter());
    auto r = start(probe.run());
    // The request goes over a real socket while the timers run on the test clock. The clock may
    // move only after the server has seen the request.
    ASSERT_TRUE(settle([&] { return stunRequests(QStringLiteral("stun2")) == 1; }));
    drain();
    // Stopping 1 ms early and then adding the last one pins the limit from both sides: 699 ms is
    // too soon, 700 ms ends the attempt. The pause and the second attempt are checked in the same
    // way.
    clock->advance(Milliseconds(699));
    drain();
    EXPECT_FALSE(r.done()) << "attempt 0 waits 700 ms";
    clock->advance(Milliseconds(1));
    drain();
    clock->advance(Milliseconds(199));
    drain();
    // Attempt 0 is over, but 199 ms into the pause the second request must not have gone out yet.
    EXPECT_EQ(stunRequests(QStringLiteral("stun2")), 1) << "the pause after attempt 0 is 200 ms";
    clock->advance(Milliseconds(1));
    ASSERT_TRUE(settle([&] { return stunRequests(QStringLiteral("stun2")) == 2; }));
    drain();
    clock->advance(Milliseconds(1399));
    drain();
    EXPECT_FALSE(r.done()) << "attempt 1 waits 1,400 ms";
    clock->advance(Milliseconds(1));
    ASSERT_TRUE(settle([&] { return r.done(); }));
    ASSERT_TRUE(r.error());
    try {
      // The failure is held as an exception pointer, so it has to be thrown again to read its type
      // and fields.
      std::rethrow_exception(r.error());
    } catch (const app::StunError& error) {
      EXPECT_STREQ(error.what(), "Timeout");
      EXPECT_TRUE(error.timedOut);
      // This is the wait of the last attempt, not the 700 + 200 + 1400 = 2300 ms of the whole
      // probe.
      EXPECT_EQ(error.waited, Milliseconds(1400));
    }
    EXPECT_EQ(stunRequests(QStringLiteral("stun2")), 2) << "no third request";
  }
}

TEST_F(StunProbes, TheSecondAttemptAnswersAfterAnIgnoredFirstReply) {
  // Only the first request gets the error reply. The probe must ignore it and still wait out the
  // attempt before it asks again.
  setMode("stun1", "error", 1);
  const auto e = entry("stun1");
  StunProbe probe(e.host, e.port, false, noJitter());
  auto r = start(probe.run());
  ASSERT_TRUE(settle([&] { return stunRequests(QStringLiteral("stun1")) == 1; }));
  drain();
  clock->advance(Milliseconds(700));
  drain();
  // The 700 ms wait and the 200 ms pause are passed in two steps, because the pause timer starts
  // only when the attempt has ended.
  clock->advance(Milliseconds(200));
  ASSERT_TRUE(settle([&] { return r.done(); }));
  EXPECT_EQ(r.value().text(), "203.0.113.10");
}

TEST_F(StunProbes, AnAttemptKeepsListeningPastIgnoredDatagrams) {
  // A scripted peer answers one request with every kind of reply to ignore, then a valid one.
  QUdpSocket peer;
  // Port 0 lets the system choose a free port, which the probes then read from localPort().
  ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
  QObject::connect(&peer, &QUdpSocket::readyRead, [&peer] {
    while (peer.hasPendingDatagrams()) {
      const QNetworkDatagram d = peer.receiveDatagram();
      // Bytes 8 to 19 of the request are the transaction id. The valid reply has to carry this id,
      // and its address mask is made from it.
      const QByteArray id = d.data().mid(8, 12);
      const QByteArray other = QByteArray::fromHex("aaaaaaaaaaaaaaaaaaaaaaaa");
      const QHostAddress a(QStringLiteral("198.51.100.77"));
      // The order matters: the valid reply goes last, so the probe can find it only if it reads on
      // after an error response, a foreign id, a plain address and a datagram too short to be a
      // message.
      for (const QByteArray& reply :
           {message(0x0111, id, {{0x0009, QByteArray::fromHex("00000400")}}),
            message(0x0101, other, {{0x0020, xorAddress(a, 1, other)}}),
            message(0x0101, id, {{0x0001, mappedAddress(a, 1)}}), QByteArray("junk"),
            message(0x0101, id, {{0x0020, xorAddress(a, 5, id)}})})
        peer.writeDatagram(reply, d.senderAddress(), d.senderPort());
    }
  });
  // The peer lives in the test's own thread. It can answer only while await lets the event loop
  // run.
  StunProbe probe(QStringLiteral("127.0.0.1"), peer.localPort(), false);
  EXPECT_EQ(await(probe.run()).text(), "198.51.100.77");
  // A host name is resolved before the request is sent (localhost: 127.0.0.1).
  StunProbe byName(QStringLiteral("localhost"), peer.localPort(), false);
  EXPECT_EQ(await(byName.run()).text(), "198.51.100.77");
}

TEST_F(StunProbes, FailuresBeforeAnyAnswer) {
  // A host the lookup does not find fails at once with its message. The name has an empty
  // label, which the lookup refuses itself: the machine's resolver, which may drop a burst of
  // questions, is not asked.
  StunProbe unknown(QStringLiteral("no..such-host.invalid"), 3478, false);
  try {
    await(unknown.run(), Milliseconds(100));
    // Reached only when the probe returns without throwing; without it a missing failure would go
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const app::StunError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not resolve STUN server no..such-host.invalid");
  }
  // A name lookup that has not answered when the 5 s limit passes fails as a time-out, and the
  // probe outlives its own limit timer, which ends with its firing.
  StunProbe slow(QStringLiteral("slow-lookup.invalid"), 3478, false);
  auto pending = start(slow.run());
  // The limit passes on the test clock in one step, so the test does not have to wait five real
  // seconds.
  clock->advance(StunProbe::kLookupLimit);
  ASSERT_TRUE(settle([&] { return pending.done(); }));
  try {
    std::rethrow_exception(pending.error());
  } catch (const app::StunError& error) {
    EXPECT_STREQ(error.what(), "Timeout");
    EXPECT_TRUE(error.timedOut);
    // The time reported is the lookup limit, not the wait of a request attempt, since no request
    // was sent.
    EXPECT_EQ(error.waited, StunProbe::kLookupLimit);
  }
  // A port outside 0..65535 fails both attempts.
  StunProbe badPort(QStringLiteral("127.0.0.1"), 70000, false, noJitter());
  try {
    await(badPort.run(), Milliseconds(100));
    ADD_FAILURE() << "no failure";
  } catch (const app::StunError& error) {
    // The send fails at once instead of going unanswered, so the error must not be marked as a
    // time-out even though both attempts were used up.
    EXPECT_FALSE(error.timedOut);
  }
}

}  // namespace
}  // namespace nettest
