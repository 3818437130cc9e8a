// The node protocol's pieces: frames, hellos, targets, DNS messages, rate limits and the
// node's address rewriting.

#include "dns.h"
#include "mux.h"
#include "token_bucket.h"
#include "wire.h"

#include "../../../devstack/hive/packet.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace plenvik::net;

TEST(CoreProtocol, FramesAndHellosRoundTrip) {
  std::uint8_t h[kFrameHeader];
  putHeader(h, Frame::Window, 0x01020304, 65536);
  const FrameHeader back = getHeader(h);
  EXPECT_EQ(back.type, Frame::Window);
  EXPECT_EQ(back.id, 0x01020304u);
  EXPECT_EQ(back.length, 65536u);

  Hello hello;
  hello.app = "plenvik";
  hello.token = "t";
  hello.uid = "u";
  hello.packets = true;
  hello.uploadLimit = 6553600;
  const auto bytes = encodeHello(hello);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes.data(), kMagic, 4), 0);
  EXPECT_EQ(getU32(bytes.data() + 4), bytes.size() - 8);
  const auto parsed = Hello::fromJson(nlohmann::json::parse(bytes.begin() + 8, bytes.end()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "t");
  EXPECT_TRUE(parsed->packets);
  EXPECT_EQ(parsed->uploadLimit, 6553600u);
  EXPECT_FALSE(Hello::fromJson(nlohmann::json::parse(R"({"token": 5})")));
  EXPECT_FALSE(HelloReply::fromJson(nlohmann::json::parse(R"([1])")));
}

TEST(CoreProtocol, Targets) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  const Case cases[] = {{"white.test:80", "white.test", 80},
                        {"[2001:db8::1]:443", "2001:db8::1", 443},
                        {"192.0.2.1:65535", "192.0.2.1", 65535},
                        {"white.test", nullptr, 0},
                        {"white.test:0", nullptr, 0},
                        {"white.test:65536", nullptr, 0},
                        {"2001:db8::1:80", nullptr, 0},
                        {":80", nullptr, 0}};
  for (const auto& c : cases) {
    const auto t = splitTarget(c.text);
    if (!c.host) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->first, c.host);
    EXPECT_EQ(t->second, c.port);
    EXPECT_EQ(splitTarget(joinTarget(t->first, t->second)), t);
  }
}

TEST(CoreProtocol, DnsQuestionsAndAnswers) {
  const auto q = dnsBuildQuery("White.Test", kDnsA, 0x1234);
  const auto question = parseDnsQuestion(q);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->name, "white.test");
  EXPECT_EQ(question->type, kDnsA);
  EXPECT_EQ(question->id, 0x1234);

  const auto answer =
      dnsBuildAnswer(q,
                     {asio::ip::make_address("203.0.113.10"), asio::ip::make_address("2001:db8::1"),
                      asio::ip::make_address("203.0.113.11")},
                     60);
  EXPECT_EQ(dnsId(answer), 0x1234);
  const auto found = dnsAnswerAddresses(answer);  // only the asked family, through name pointers
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].to_string(), "203.0.113.10");
  EXPECT_EQ(found[1].to_string(), "203.0.113.11");

  const auto empty = dnsEmptyAnswer(q, 0);
  EXPECT_TRUE(empty[2] & 0x80);   // an answer
  EXPECT_EQ(empty[3] & 0x0F, 0);  // no error
  EXPECT_TRUE(dnsAnswerAddresses(empty).empty());
  EXPECT_EQ(parseDnsQuestion(empty)->name, "white.test");
  EXPECT_EQ(dnsEmptyAnswer(q, 2)[3] & 0x0F, 2);

  std::vector<std::uint8_t> loop = q;
  loop.resize(12);
  loop.push_back(0xC0);  // a name pointer to itself
  loop.push_back(12);
  EXPECT_FALSE(parseDnsQuestion(loop));
  EXPECT_FALSE(parseDnsQuestion({1, 2, 3}));
}

TEST(CoreProtocol, TokenBucketInVirtualTime) {
  using Clock = TokenBucket::Clock;
  const Clock::time_point t0{};
  TokenBucket unlimited(0);
  EXPECT_EQ(unlimited.take(1 << 30, t0), Clock::duration::zero());

  TokenBucket b(1024 * 1024);  // 1 MiB/s, burst 104857.6 bytes
  EXPECT_EQ(b.take(100000, t0), Clock::duration::zero());
  // 200000 more bytes at once: the debt of about 195 KiB takes about 0.19 s.
  const auto wait = b.take(200000, t0);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), (300000.0 - 104857.6) / 1048576.0, 1e-6);
  // After a second the bucket is full again, but never fuller than its burst.
  EXPECT_EQ(b.take(104857, t0 + std::chrono::seconds(2)), Clock::duration::zero());
  EXPECT_GT(b.take(2, t0 + std::chrono::seconds(2)), Clock::duration::zero());
}

namespace {

std::uint16_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(sum);
}

// The TCP checksum computed from scratch over the pseudo-header and the segment.
bool tcpChecksumOk(const std::vector<std::uint8_t>& p) {
  const std::size_t ihl = std::size_t(p[0] & 15) * 4;
  const std::size_t len = p.size() - ihl;
  std::vector<std::uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.push_back(0);
  pseudo.push_back(6);
  pseudo.push_back(std::uint8_t(len >> 8));
  pseudo.push_back(std::uint8_t(len));
  const std::uint32_t partial = sum16(pseudo.data(), pseudo.size());
  return sum16(p.data() + ihl, len, partial) == 0xFFFF;
}

}  // namespace

TEST(HivePackets, RewritingAnAddressKeepsEveryChecksumValid) {
  // An IPv4 TCP segment 100.64.0.2:40000 -> 203.0.113.10:80 with a few payload bytes.
  std::vector<std::uint8_t> p = {0x45, 0,    0,    44, 0x12, 0x34, 0x40, 0,   64,  6,    0,
                                 0,    100,  64,   0,  2,    203,  0,    113, 10,  0x9c, 0x40,
                                 0,    80,   0,    0,  0,    1,    0,    0,   0,   0,    0x50,
                                 0x02, 0xff, 0xff, 0,  0,    0,    0,    'h', 'e', 'l',  'o'};
  const std::uint16_t ip = std::uint16_t(~sum16(p.data(), 20));
  p[10] = std::uint8_t(ip >> 8);
  p[11] = std::uint8_t(ip);
  std::vector<std::uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, 0, 24});
  const std::uint16_t tcp =
      std::uint16_t(~sum16(p.data() + 20, 24, sum16(pseudo.data(), pseudo.size())));
  p[36] = std::uint8_t(tcp >> 8);
  p[37] = std::uint8_t(tcp);
  ASSERT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  ASSERT_TRUE(tcpChecksumOk(p));

  std::array<std::uint8_t, 16> given{100, 64, 0, 7};
  ASSERT_TRUE(plenvik::hive::rewriteSource(p.data(), p.size(), given));
  EXPECT_EQ(p[12], 100);
  EXPECT_EQ(p[15], 7);
  EXPECT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  EXPECT_TRUE(tcpChecksumOk(p));

  std::array<std::uint8_t, 16> back{198, 51, 100, 200};
  ASSERT_TRUE(plenvik::hive::rewriteDestination(p.data(), p.size(), back));
  EXPECT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  EXPECT_TRUE(tcpChecksumOk(p));
  EXPECT_FALSE(plenvik::hive::rewriteSource(p.data(), 10, given));
  EXPECT_FALSE(plenvik::hive::readAddresses(p.data(), 19));
}
