// The node server on loopback: the probe's answer, the hello's token check and its rate
// limit, certificate checks by the core's node link, and a stream carried to a target.

#include "../../../devstack/hive/hive.h"
#include "../../../devstack/hive/certs.h"
#include "node_link.h"

#include "test_env.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <atomic>
#include <future>
#include <thread>

using namespace plenvik;
using asio::ip::tcp;

namespace {

class HiveOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any thread runs (the environment is not for threads to change).
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
            .find("SystemsRoots") != std::string::npos)
      ::setenv("SSL_CERT_FILE", PLENVIK_TEST_PKI "/ca.pem", 1);  // the "system" trusts the test CA
    tokens_ = dir_.filePath("tokens").toStdString();
    hive::writeFile(tokens_, "user-1 good-token\n", true);
    ca_ = hive::Pem{hive::readFile(PLENVIK_TEST_PKI "/ca.pem"),
                    hive::readFile(PLENVIK_TEST_PKI "/ca.key")};
    const auto leaf = hive::issue(ca_, "node1.test", {"127.0.0.1"});
    ASSERT_FALSE(leaf.cert.empty());
    hive::HiveConfig c;
    c.listen = "127.0.0.1";
    c.port = 0;
    c.host = "node1.test";
    c.certPem = leaf.cert;
    c.keyPem = leaf.key;
    c.tokensFile = tokens_;
    probeFile_ = dir_.filePath("probe.json").toStdString();
    c.probeFile = probeFile_;
    c.maxFailures = 3;
    c.allowLoopback = true;
    node_ = std::make_shared<hive::Hive>(io_, c);
    std::string error;
    ASSERT_TRUE(node_->start(error)) << error;
    // A target for streams: answers "hello from the target" and closes.
    target_.open(tcp::v4());
    target_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    target_.listen();
    asio::co_spawn(
        io_,
        [this]() -> net::Task<void> {
          for (;;) {
            auto [ec, s] = co_await target_.async_accept(net::useTuple);
            if (ec) co_return;
            static const std::string text = "hello from the target";
            co_await asio::async_write(s, asio::buffer(text), net::useTuple);
            s.shutdown(tcp::socket::shutdown_send);
            char sink[64];
            co_await s.async_read_some(asio::buffer(sink), net::useTuple);
          }
        },
        asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      drained_.set_value();
    });
  }

  void TearDown() override {
    asio::post(io_, [this] {
      node_->stop();
      target_.close();
      for (auto& l : links_) l->stop();
    });
    // The loop runs on until the sessions, streams and links have ended, so that nothing it
    // holds outlives the node; a loop that does not come to rest is stopped.
    work_.reset();
    if (drained_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      io_.stop();
    thread_.join();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Runs `f` on the loop and waits for its result.
  template <typename T>
  T onLoop(std::function<net::Task<T>()> f) {
    return asio::co_spawn(io_, f(), asio::use_future).get();
  }

  std::shared_ptr<core::NodeLink> link(const std::string& host, const std::string& token,
                                       std::uint16_t port = 0,
                                       const std::string& authority = PLENVIK_TEST_PKI "/ca.pem") {
    core::NodeConfig c;
    c.address = "127.0.0.1";
    c.port = port ? port : node_->port();
    c.host = host;
    c.trustedCaFile = authority;
    c.hello.uid = "user-1";
    c.hello.token = token;
    auto l = std::make_shared<core::NodeLink>(io_, c);
    asio::post(io_, [l] { l->start(); });
    links_.push_back(l);
    return l;
  }

  // Waits (up to 5 s) until the link's state begins with `prefix`.
  static bool waitForState(const std::shared_ptr<core::NodeLink>& l, const std::string& prefix) {
    return testsupport::waitFor([&] { return l->state().rfind(prefix, 0) == 0; }, 5000);
  }

  // A hand-made TLS client of the node, checking its certificate as the core does.
  struct NodeClient {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> tls{io, ctx};
    explicit NodeClient(std::uint16_t port) {
      ctx.load_verify_file(PLENVIK_TEST_PKI "/ca.pem");
      ctx.set_verify_mode(asio::ssl::verify_peer);
      SSL_set_tlsext_host_name(tls.native_handle(), "node1.test");
      SSL_set1_host(tls.native_handle(), "node1.test");
      tls.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      tls.handshake(asio::ssl::stream_base::client);
    }
  };

  std::string probe(const std::string& target) {
    NodeClient client(node_->port());
    auto& tls = client.tls;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: node1.test\r\nConnection: close\r\n\r\n";
    asio::write(tls, asio::buffer(request));
    std::string answer;
    asio::error_code ec;
    asio::read(tls, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  // A hand-made client of the node: TLS, then `bytes`; true when the node ends the session
  // (whatever it answered first) within 5 s.
  bool nodeEndsSession(const std::vector<std::uint8_t>& bytes) {
    NodeClient client(node_->port());
    auto& tls = client.tls;
    asio::write(tls, asio::buffer(bytes));
    const timeval limit{5, 0};
    setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (;;) {
      char sink[4096];
      asio::error_code ec;
      tls.read_some(asio::buffer(sink), ec);
      if (ec) return ec != asio::error::would_block && ec != asio::error::try_again;
    }
  }

  QTemporaryDir dir_;
  std::string tokens_;
  std::string probeFile_;
  hive::Pem ca_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      std::in_place, io_.get_executor()};
  std::shared_ptr<hive::Hive> node_;
  std::promise<void> drained_;
  tcp::acceptor target_{io_};
  std::thread thread_;
  std::vector<std::shared_ptr<core::NodeLink>> links_;
};

}  // namespace

TEST_F(HiveOnLoopback, ProbeAnswersWhatTheClientReads) {
  const std::string answer = probe("/system/state?t=node1.test&ip=10.0.0.1&isp=A%20B");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const auto parts = answer.find("\r\n\r\n");
  ASSERT_NE(parts, std::string::npos);
  const auto body = nlohmann::json::parse(answer.substr(parts + 4));
  EXPECT_EQ(body["t"], "node1.test");
  EXPECT_EQ(body["tls_mode"], "31");
  EXPECT_EQ(body["hostname"], "node1.test");
  EXPECT_EQ(body["node_tree"]["node1.test"]["version"], "1.0.0");
  EXPECT_EQ(body["dns_protocol"], "tls");
  EXPECT_EQ(body["linkup_limit"], "6400");
  EXPECT_EQ(body["linkdown_limit"], "0");
  EXPECT_EQ(body["ip6"], "false");
  const std::string delay = body["delay"];
  EXPECT_FALSE(delay.empty());
  EXPECT_EQ(delay.find_first_not_of("0123456789"), std::string::npos) << delay;

  EXPECT_EQ(probe("/system/other").rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(HiveOnLoopback, ChecksTokensAndCertificatesAndCarriesStreams) {
  // A certificate for another name is refused by the core.
  const auto impostor = link("other.test", "good-token");
  EXPECT_TRUE(waitForState(impostor, "failed: certificate")) << impostor->state();

  const auto good = link("node1.test", "good-token");
  ASSERT_TRUE(waitForState(good, "connected")) << good->state();
  const std::uint16_t port = target_.local_endpoint().port();
  const std::string received = onLoop<std::string>([&]() -> net::Task<std::string> {
    auto mux = co_await good->session(std::chrono::seconds{2});
    if (!mux) co_return std::string("no session");
    auto stream = mux->openStream("127.0.0.1:" + std::to_string(port));
    const std::string refused = co_await stream->opened();
    if (!refused.empty()) co_return refused;
    std::string all;
    for (;;) {
      auto chunk = co_await stream->receive();
      if (!chunk || chunk->empty()) break;
      all.append(chunk->begin(), chunk->end());
    }
    stream->finish();
    co_return all;
  });
  EXPECT_EQ(received, "hello from the target");

  // Wrong tokens are refused; after three within a minute the source is refused outright.
  const auto wrong = link("node1.test", "bad-token");
  EXPECT_TRUE(waitForState(wrong, "refused: invalid token")) << wrong->state();
  EXPECT_TRUE(waitForState(link("node1.test", "bad-token-2"), "refused: invalid token"));
  EXPECT_TRUE(waitForState(link("node1.test", "bad-token-3"), "refused: invalid token"));
  const auto late = link("node1.test", "good-token");
  EXPECT_TRUE(waitForState(late, "refused: rate limited")) << late->state();
}

TEST_F(HiveOnLoopback, TheProbeFileChangesTheAnswerAtTheNextProbe) {
  const auto bodyOf = [](const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? nlohmann::json()
                                   : nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
  };
  hive::writeFile(probeFile_, R"({"answer": {"t": "other.test", "delay": "750", "extra": 1}})",
                  false);
  auto body = bodyOf(probe("/system/state?t=node1.test"));
  EXPECT_EQ(body["t"], "other.test");
  EXPECT_EQ(body["delay"], "750");
  EXPECT_EQ(body["extra"], 1);
  EXPECT_EQ(body["hostname"], "node1.test");

  // The delay is what the node spends on the request: a node that holds it reports the hold.
  hive::writeFile(probeFile_, R"({"hold_ms": 250})", false);
  QElapsedTimer t;
  t.start();
  body = bodyOf(probe("/system/state?t=node1.test"));
  EXPECT_GE(t.elapsed(), 250);
  EXPECT_GE(std::stoi(body["delay"].get<std::string>()), 250);

  hive::writeFile(probeFile_, R"({"close": true})", false);
  EXPECT_EQ(probe("/system/state?t=node1.test"), "");

  // A file that is no JSON object changes nothing.
  for (const char* text : {"not json", "[1, 2]", R"({"close": "yes", "hold_ms": "x"})"}) {
    hive::writeFile(probeFile_, text, false);
    EXPECT_EQ(bodyOf(probe("/system/state?t=node1.test"))["t"], "node1.test") << text;
  }
}

TEST_F(HiveOnLoopback, TokenFileLinesMayHoldTheTokensDigest) {
  const auto hex = [](const char* token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex().toStdString();
  };
  hive::writeFile(
      tokens_,
      "user-1 sha256:" + hex("digest-token") + "\nuser-9 sha256:" + hex("other-uid-token") + "\n",
      true);
  const auto good = link("node1.test", "digest-token");
  EXPECT_TRUE(waitForState(good, "connected")) << good->state();
  // The digest of a token for another uid, and the digest text itself, are no tokens here.
  const auto otherUid = link("node1.test", "other-uid-token");
  EXPECT_TRUE(waitForState(otherUid, "refused: invalid token")) << otherUid->state();
  const auto digestAsToken = link("node1.test", "sha256:" + hex("digest-token"));
  EXPECT_TRUE(waitForState(digestAsToken, "refused: invalid token")) << digestAsToken->state();
}

namespace {

std::vector<std::uint8_t> goodHello() {
  net::Hello h;
  h.uid = "user-1";
  h.token = "good-token";
  return net::encodeHello(h);
}

std::vector<std::uint8_t> frame(net::Frame type, std::uint32_t id, std::uint32_t length,
                                std::size_t payload = 0) {
  std::vector<std::uint8_t> out(net::kFrameHeader + payload, 0);
  net::putHeader(out.data(), type, id, length);
  return out;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> lengthPrefixed(const std::string& text, bool magic) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + text.size());
  if (magic) out.insert(out.end(), net::kMagic, net::kMagic + 4);
  std::uint8_t len[4];
  net::putU32(len, std::uint32_t(text.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

// The node's certificate chains only to the configured authority: with none configured no node
// is trusted, even one whose authority the system's trust store would take.
TEST_F(HiveOnLoopback, WithoutAConfiguredAuthorityNoNodeIsTrustedNotEvenTheSystemsRoots) {
  // SetUp made the test authority the "system's" (SSL_CERT_FILE) for this test.
  const auto unconfigured = link("node1.test", "good-token", 0, "");
  EXPECT_TRUE(waitForState(unconfigured, "failed: certificate")) << unconfigured->state();
  EXPECT_TRUE(waitForState(link("node1.test", "good-token"), "connected"));
}

// Hellos and frames that break the protocol end that one session; the node serves on.
TEST_F(HiveOnLoopback, MalformedClientFramesEndTheSessionAndTheNodeServesOn) {
  std::uint8_t huge[4];
  net::putU32(huge, 1u << 20);
  std::vector<std::uint8_t> overlongHello(net::kMagic, net::kMagic + 4);
  overlongHello.insert(overlongHello.end(), huge, huge + 4);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a hello longer than allowed", overlongHello},
      {"a hello that is not JSON", lengthPrefixed("{{{{", true)},
      {"a hello nested 8000 deep",
       lengthPrefixed(std::string(8000, '[') + std::string(8000, ']'), true)},
      {"a frame over the size limit", joined(goodHello(), frame(net::Frame::Data, 1, 70000))},
      {"a frame of an unknown type", joined(goodHello(), frame(net::Frame(99), 1, 0))},
  };
  for (const auto& c : cases) EXPECT_TRUE(nodeEndsSession(c.bytes)) << c.name;
  const auto good = link("node1.test", "good-token");
  EXPECT_TRUE(waitForState(good, "connected")) << good->state();
}

// A node that answers the hello as given and then sends `after`, for the core's side.
class FakeNode {
 public:
  FakeNode(asio::io_context& io, const hive::Pem& ca, std::vector<std::uint8_t> reply,
           std::vector<std::uint8_t> after)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io) {
    const auto leaf = hive::issue(ca, "node1.test", {"127.0.0.1"});
    ctx_.use_certificate_chain(asio::buffer(leaf.cert));
    ctx_.use_private_key(asio::buffer(leaf.key), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io, serve(std::move(reply), std::move(after)), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() { acceptor_.close(); }
  // Sessions the core opened: a second one means the first ended on the core's side.
  int sessions() const { return sessions_; }

 private:
  net::Task<void> serve(std::vector<std::uint8_t> reply, std::vector<std::uint8_t> after) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::useTuple);
      if (ec) co_return;
      ++sessions_;
      auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), ctx_);
      auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, net::useTuple);
      if (hec) continue;
      std::uint8_t head[8];
      auto [rec, rn] = co_await asio::async_read(*tls, asio::buffer(head), net::useTuple);
      if (rec) continue;
      std::string hello(net::getU32(head + 4), '\0');
      co_await asio::async_read(*tls, asio::buffer(hello), net::useTuple);
      co_await asio::async_write(*tls, asio::buffer(reply), net::useTuple);
      co_await asio::async_write(*tls, asio::buffer(after), net::useTuple);
      held_.push_back(tls);  // the node itself never closes
    }
  }

  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ssl::stream<tcp::socket>>> held_;
  std::atomic<int> sessions_{0};
};

// What a node answers that breaks the protocol ends the core's session; the core goes on.
TEST_F(HiveOnLoopback, MalformedNodeAnswersAndFramesEndTheCoresSession) {
  net::HelloReply ok;
  ok.ok = true;
  ok.node = "node1.test";
  const auto okReply = net::encodeReply(ok);
  std::uint8_t huge[4];
  net::putU32(huge, 1u << 20);
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply, after;
    const char* state;  // the state the link ends up in; none: the session opens and ends
  } cases[] = {
      {"an answer that is not JSON",
       lengthPrefixed("{{{{", false),
       {},
       "failed: the answer is not"},
      {"an answer longer than allowed",
       std::vector<std::uint8_t>(huge, huge + 4),
       {},
       "failed: answer too large"},
      {"a frame over the size limit", okReply, frame(net::Frame::Data, 1, 70000), nullptr},
      {"a frame of an unknown type", okReply, frame(net::Frame(99), 1, 0), nullptr},
  };
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (const auto& c : cases) {
    std::promise<FakeNode*> made;
    asio::post(io_, [&] {
      nodes.push_back(std::make_unique<FakeNode>(io_, ca_, c.reply, c.after));
      made.set_value(nodes.back().get());
    });
    FakeNode* node = made.get_future().get();
    const auto l = link("node1.test", "good-token", node->port());
    if (c.state)
      EXPECT_TRUE(waitForState(l, c.state)) << c.name << ": " << l->state();
    else
      EXPECT_TRUE(testsupport::waitFor([&] { return node->sessions() >= 2; }))
          << c.name << ": the core ended the session and opened another";
    asio::post(io_, [l, node] {
      l->stop();
      node->close();
    });
  }
  // The core's loop still runs: a session with the real node opens.
  EXPECT_TRUE(waitForState(link("node1.test", "good-token"), "connected"));
}
