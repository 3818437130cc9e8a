// The node protocol's pieces: frames, hellos, targets, DNS messages, rate limits, the node's
// address rewriting and its cache of DNS answers.

#include "dns.h"
#include "mux.h"
#include "token_bucket.h"
#include "wire.h"

#include "../../../devstack/hive/dns_cache.h"
#include "../../../devstack/hive/packet.h"
#include "packets.h"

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
  hello.sealed = true;
  const auto bytes = encodeHello(hello);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes.data(), kMagic, 4), 0);
  EXPECT_EQ(getU32(bytes.data() + 4), bytes.size() - 8);
  const auto parsed = Hello::fromJson(nlohmann::json::parse(bytes.begin() + 8, bytes.end()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "t");
  EXPECT_TRUE(parsed->packets);
  EXPECT_EQ(parsed->uploadLimit, 6553600u);
  EXPECT_TRUE(parsed->sealed);
  EXPECT_FALSE(Hello::fromJson(nlohmann::json::parse(R"({"token": 5})")));
  EXPECT_FALSE(HelloReply::fromJson(nlohmann::json::parse(R"([1])")));
  // The answer says "sealed" only when both switch; a peer that knows nothing of it never does.
  HelloReply reply;
  reply.ok = true;
  reply.sealed = true;
  const auto answer = encodeReply(reply);
  const auto read = HelloReply::fromJson(nlohmann::json::parse(answer.begin() + 4, answer.end()));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->sealed);
  EXPECT_FALSE(HelloReply::fromJson(nlohmann::json::parse(R"({"ok": true})"))->sealed);
  EXPECT_FALSE(HelloReply::fromJson(nlohmann::json::parse(R"({"ok": true, "sealed": 1})")));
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

TEST(HivePackets, RewritingAnAddressKeepsEveryChecksumValid) {
  // An IPv4 TCP segment 100.64.0.2:40000 -> 203.0.113.10:80 with a few payload bytes.
  std::vector<std::uint8_t> p = packets::packet(4, 6, 4);
  ASSERT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  ASSERT_TRUE(packets::transportChecksumOk(p));

  std::array<std::uint8_t, 16> given{100, 64, 0, 7};
  ASSERT_TRUE(plenvik::hive::rewriteSource(p.data(), p.size(), given));
  EXPECT_EQ(p[12], 100);
  EXPECT_EQ(p[15], 7);
  EXPECT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  EXPECT_TRUE(packets::transportChecksumOk(p));

  std::array<std::uint8_t, 16> back{198, 51, 100, 200};
  ASSERT_TRUE(plenvik::hive::rewriteDestination(p.data(), p.size(), back));
  EXPECT_TRUE(plenvik::hive::ipv4HeaderChecksumOk(p.data(), p.size()));
  EXPECT_TRUE(packets::transportChecksumOk(p));

  // An offload packet carries only the pseudo-header sum: rewritten as such, it is still the
  // pseudo-header sum of the new addresses (what the receiving device completes).
  for (const int version : {4, 6})
    for (const std::uint8_t proto : {std::uint8_t(6), std::uint8_t(17)}) {
      auto partial = packets::partial(packets::packet(version, proto, 3000));
      const std::array<std::uint8_t, 16> to{0xfd, 0x64, 0x64, 0x70, 0, 1, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 9};
      ASSERT_TRUE(plenvik::hive::rewriteSource(partial.data(), partial.size(), to, true));
      const std::size_t at = packets::checksumAt(partial);
      EXPECT_EQ(std::uint16_t(partial[at] << 8 | partial[at + 1]), packets::pseudoSum(partial))
          << "IPv" << version << " proto " << int(proto);
    }
  EXPECT_FALSE(plenvik::hive::rewriteSource(p.data(), 10, given));
  EXPECT_FALSE(plenvik::hive::readAddresses(p.data(), 19));
}

TEST(HiveDnsCache, AnswersForTheirTtlWithAgedTtlsAndKeepsNoFailures) {
  using Clock = plenvik::hive::DnsCache::Clock;
  const Clock::time_point t0{};
  plenvik::hive::DnsCache cache(2);
  const auto query = dnsBuildQuery("white.test", kDnsA, 0x1111);
  const auto answer = dnsBuildAnswer(query, {asio::ip::make_address("203.0.113.10")}, 60);
  ASSERT_EQ(dnsAnswerTtl(answer), 60u);
  cache.store("203.0.113.53", query, answer, t0);

  // Another id asks the same: the cached answer with that id and 20 s less to live.
  const auto again = dnsBuildQuery("White.Test", kDnsA, 0x2222);
  auto hit = cache.find("203.0.113.53", again, t0 + std::chrono::seconds(20));
  ASSERT_FALSE(hit.empty());
  EXPECT_EQ(dnsId(hit), 0x2222);
  EXPECT_EQ(dnsAnswerTtl(hit), 40u);
  EXPECT_EQ(dnsAnswerAddresses(hit), dnsAnswerAddresses(answer));
  // Not for another server or type, and not after the TTL.
  EXPECT_TRUE(cache.find("192.0.2.53", again, t0).empty());
  EXPECT_TRUE(cache.find("203.0.113.53", dnsBuildQuery("white.test", kDnsAAAA, 1), t0).empty());
  EXPECT_TRUE(cache.find("203.0.113.53", again, t0 + std::chrono::seconds(60)).empty());

  // Failures, empty answers, TTL 0 and answers to another question are not kept.
  const auto other = dnsBuildQuery("black.test", kDnsA, 0x3333);
  cache.store("203.0.113.53", other, dnsEmptyAnswer(other, 2), t0);
  cache.store("203.0.113.53", other, dnsEmptyAnswer(other, 0), t0);
  cache.store("203.0.113.53", other,
              dnsBuildAnswer(other, {asio::ip::make_address("203.0.113.11")}, 0), t0);
  cache.store("203.0.113.53", other, answer, t0);
  EXPECT_TRUE(cache.find("203.0.113.53", other, t0).empty());

  // Full: an expired entry or another gives way; the cache never holds more than its size.
  for (const char* name : {"a.test", "b.test", "c.test"}) {
    const auto q = dnsBuildQuery(name, kDnsA, 7);
    cache.store("203.0.113.53", q, dnsBuildAnswer(q, {asio::ip::make_address("203.0.113.12")}, 30),
                t0 + std::chrono::seconds(100));
  }
  EXPECT_LE(cache.size(), 2u);
  EXPECT_FALSE(
      cache.find("203.0.113.53", dnsBuildQuery("c.test", kDnsA, 8), t0 + std::chrono::seconds(101))
          .empty());
}
