// The node probe: the request bytes, the host check, the answer's parsing, and real probes of
// the development stack's node servers over TLS.

#include "nodes_world.h"

#include "app/connection/node_probe.h"
#include "app/connection/probe_transport.h"

#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace nodestest {
namespace {

TEST(NodeProbeWire, SendsExactlyTheRequestBytes) {
  // The empty keyword and country leave their parameters out of the query altogether, rather than
  // sending them with empty values.
  const app::ProbeFacts facts{"10.0.0.1", "A B", "", ""};
  EXPECT_EQ(app::probeQuery("node1", facts), "t=node1&ip=10.0.0.1&isp=A%20B");
  // Text is encoded from its UTF-8 bytes, so Ü becomes %C3%9C. The plus must become %2B, since a
  // literal plus in a query is commonly read as a space, while a real space is sent as %20.
  const app::ProbeFacts all{"2001:db8::1", "Ünet (x)", "k+w", "US"};
  EXPECT_EQ(
      app::probeRequest("n.example", all),
      QByteArray(
          "GET /system/state?t=n.example&ip=2001%3Adb8%3A%3A1&isp=%C3%9Cnet%20(x)&isp_keyword=k%2Bw"
          "&country=US HTTP/1.1\r\nHost: n.example\r\nConnection: close\r\n\r\n"));
  // The characters left as they are match those of JavaScript's encodeURIComponent.
  EXPECT_EQ(app::percentEncodeProbeValue("-_.!~*'()az09/?&="), "-_.!~*'()az09%2F%3F%26%3D");
}

// The host name is also written unencoded into the Host header, so a line break in it would start
// a new header line, and a space would break up the request line. Empty labels, a leading hyphen
// and non-ASCII letters are refused too, while an underscore is accepted.
TEST(NodeProbeWire, OnlyPlainHostNamesGoIntoTheRequestLine) {
  struct Case {
    const char* host;
    bool usable;
  };
  for (const Case& c :
       {Case{"us-1.nodes.plenvik.test", true}, Case{"127.0.1.1", true}, Case{"a_b.example", true},
        Case{"", false}, Case{"evil.test HTTP/1.1\r\nX: y", false}, Case{"a/b", false},
        Case{"-a.test", false}, Case{"a..test", false}, Case{"a b", false}, Case{"ä.test", false}})
    EXPECT_EQ(app::isProbeHostName(QString::fromUtf8(c.host)), c.usable) << c.host;
}

TEST(NodeProbeWire, ParsesTheAnswerBody) {
  // Fields arrive in mixed JSON types and are converted to the record's own: the text "120"
  // becomes the number 120, the number 31 becomes the text "31", and the text "true" becomes a
  // boolean.
  const QByteArray answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      R"({"t": "h", "delay": "120", "tls_mode": 31, "dns_protocol": "doh", "ip6": "true",)"
      R"( "linkup_limit": "100", "node_tree": {"a": {"version": "1.2"}, "b": {"version": null}}})";
  app::Node n;
  n.version = "old";
  app::applyProbeAnswer(n, app::probeAnswerBody(answer, "h"));
  EXPECT_EQ(n.serverDelayMs, 120);
  EXPECT_EQ(n.tlsMode, "31");
  EXPECT_EQ(n.dnsProtocol, "doh");
  EXPECT_TRUE(n.ipv6Enable);
  EXPECT_EQ(n.linkupLimit, "100");
  // A field absent from the answer stays unset instead of getting a default.
  EXPECT_FALSE(n.linkdownLimit);
  // The null version of b is dropped, which leaves a as the one core version and so lets it
  // replace "old" below.
  EXPECT_EQ(n.coreVersions, (Json{{"a", "1.2"}}));
  EXPECT_EQ(n.version, "1.2") << "one core version: it is the node's version";

  app::Node two;
  app::applyProbeAnswer(
      two, Json::parse(R"({"t": "h", "node_tree": {"a": {"version": "1"}, "b": {"version": 2}}})"));
  EXPECT_EQ(two.coreVersions, (Json{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(two.version) << "two entries and no hostname";
  // The hostname names the entry of node_tree whose version becomes the node's, so "b" picks "2".
  // The same record is reused, with no version set by the answer before.
  app::applyProbeAnswer(
      two,
      Json::parse(
          R"({"t": "h", "hostname": "b", "node_tree": {"a": {"version": "1"}, "b": {"version": 2}}})"));
  EXPECT_EQ(two.version, "2");
  app::Node kept;
  kept.version = "9";
  // A delay that is not a number counts as 0 and does not fail the answer.
  app::applyProbeAnswer(kept, Json::parse(R"({"t": "h", "node_tree": {}, "delay": "x"})"));
  EXPECT_EQ(kept.version, "9") << "an empty tree keeps the version";
  EXPECT_EQ(kept.serverDelayMs, 0);

  // Gives the error's text, with " (down)" added when the error marks the server as down, or an
  // empty string when the body is accepted.
  const auto fails = [](const QByteArray& bytes) -> QString {
    try {
      app::probeAnswerBody(bytes, "h");
      return {};
    } catch (const app::ProbeError& e) {
      return e.text() + (e.serverDown ? QStringLiteral(" (down)") : QString());
    }
  };
  EXPECT_EQ(fails("HTTP/1.1 200 OK\r\n\r\n{\"t\": \"other\"}"), "server down (down)");
  EXPECT_EQ(fails("no separator {\"t\": \"h\"}"), "server down (down)") << "no body counts as {}";
  // The body must be an object whose "t" equals the asked host; an array is valid JSON but has no
  // such field.
  EXPECT_EQ(fails("HTTP/1.1 200 OK\r\n\r\n[1]"), "server down (down)");
  // The body ends at the next blank line, so what trails it does not spoil the JSON.
  EXPECT_EQ(fails("HTTP/1.1 200 OK\r\n\r\n{\"t\": \"h\"}\r\n\r\ntrailing"), "");
  // The byte 0xFF cannot occur in UTF-8. This failure has its own text and does not mark the
  // server as down.
  EXPECT_EQ(fails("HTTP/1.1 200 OK\r\n\r\n{\"t\": \"\xff\"}"), "the answer is not UTF-8");
}

// Probes here go through real sockets to the stack's node servers, or to servers that a test opens
// on its own loopback address.
class NodeProbe : public NodesWorld {
 protected:
  void SetUp() override {
    NodesWorld::SetUp();
    startNodesStack(true);
  }
  // The listed node of that id, as the client reads it.
  app::NodePtr listedNode(const std::string& id) {
    auto& s = makeState();
    const Json list = await(s.fetchNodeList(std::nullopt, QString(), QStringLiteral("free")));
    for (const Json& n : list)
      if (n["id"] == id) return nodeOf(n);
    ADD_FAILURE() << "no node " << id;
    return std::make_shared<app::Node>();
  }
  // The callbacks are counted apart from the returned value, so a test can tell a probe that
  // reports twice, or reports both ways, from one that reports once.
  struct Outcome {
    bool ok = false;
    int results = 0, failures = 0;
    QString failure;
  };
  // The callbacks write to the local outcome by reference, which holds because the probe is
  // awaited to its end before the function returns.
  Outcome probe(const app::NodePtr& n) {
    Outcome o;
    app::ProbeResult onResult = [&o](const app::NodePtr&) { ++o.results; };
    app::ProbeFailure onFailure = [&o](const QString& e) {
      ++o.failures;
      o.failure = e;
    };
    o.ok = await(app::probeNode(n, tunnel, onResult, onFailure));
    return o;
  }
  Json nodeControl(const Json& body) {
    return control("POST", QStringLiteral("/control/node"), body);
  }
};

TEST_F(NodeProbe, ANodeAnswersOverTlsWithItsState) {
  tunnel->ip = QStringLiteral("203.0.113.10");
  tunnel->ispName = QStringLiteral("Example Telecom");
  // The control call makes the node answer with the text "120", which must end up as the number
  // 120 in the record.
  nodeControl(Json{{"id", "de-fra-1"}, {"probe", {{"answer", {{"delay", "120"}}}}}});
  const app::NodePtr n = listedNode("de-fra-1");
  const Outcome o = probe(n);
  EXPECT_TRUE(o.ok) << o.failure.toStdString();
  EXPECT_EQ(o.results, 1);
  EXPECT_EQ(o.failures, 0);
  EXPECT_EQ(n->serverDelayMs, 120);
  EXPECT_TRUE(n->tlsMode.has_value());
  EXPECT_TRUE(n->rttMs.has_value());
  EXPECT_FALSE(n->probeError);
}

TEST_F(NodeProbe, TheBytesOnTheWireAreExactlyTheRequest) {
  // A TLS server with a node's own certificate records what the probe sends.
  const QString base = dir.filePath(QStringLiteral("nodes/de-ber-1"));
  QFile certFile(base + QStringLiteral(".crt")), keyFile(base + QStringLiteral(".key"));
  ASSERT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(certFile.readAll()));
  // The key is read as an elliptic-curve key; with another algorithm named here it would not load
  // and no handshake could succeed.
  config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
  QSslServer server;
  server.setSslConfiguration(config);
  // Port 0 lets the system pick a free port, which the node record is given below.
  ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.1.200")), 0));
  QByteArray received;
  QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
    auto* s = static_cast<QSslSocket*>(server.nextPendingConnection());
    QObject::connect(s, &QSslSocket::readyRead, [s, &received] {
      // The request may arrive in several pieces, so they are gathered until the blank line that
      // ends the headers. Answering sooner could leave the recorded bytes incomplete.
      received += s->readAll();
      if (received.endsWith("\r\n\r\n")) {
        s->write("HTTP/1.1 200 OK\r\n\r\n{\"t\": \"de-ber-1.nodes.plenvik.test\", \"delay\": 7}");
        // Qt sends what is still waiting to be written before it closes the connection, so the
        // answer is not cut off.
        s->disconnectFromHost();
      }
    });
  });
  auto n = std::make_shared<app::Node>();
  n->host = QStringLiteral("de-ber-1.nodes.plenvik.test");
  // Both addresses lead to this server, so the choice between them does not matter here.
  n->ip = n->statusIp = QStringLiteral("127.0.1.200");
  n->port = QString::number(server.serverPort());
  tunnel->ip = QStringLiteral("203.0.113.10");
  tunnel->ispName = QStringLiteral("Example Telecom");
  tunnel->keyword = QStringLiteral("exampletel");
  const Outcome o = probe(n);
  EXPECT_TRUE(o.ok) << o.failure.toStdString();
  EXPECT_EQ(
      received,
      QByteArray(
          "GET /system/state?t=de-ber-1.nodes.plenvik.test&ip=203.0.113.10&isp=Example%20Telecom"
          "&isp_keyword=exampletel HTTP/1.1\r\nHost: de-ber-1.nodes.plenvik.test\r\n"
          "Connection: close\r\n\r\n"));
  EXPECT_EQ(n->serverDelayMs, 7);

  // The same server under a name its certificate does not carry fails the handshake.
  n->host = QStringLiteral("us-1.nodes.plenvik.test");
  const Outcome wrongName = probe(n);
  EXPECT_FALSE(wrongName.ok);
  EXPECT_EQ(wrongName.failures, 1);
}

TEST_F(NodeProbe, AWrongHostInTheAnswerIsServerDown) {
  // The node's answer carries another host in "t", so it fails the comparison with the asked name
  // even though connection and TLS succeed. The reason goes both to the callback and into the
  // record.
  nodeControl(Json{{"id", "de-fra-1"}, {"probe", {{"answer", {{"t", "elsewhere.test"}}}}}});
  const app::NodePtr n = listedNode("de-fra-1");
  const Outcome o = probe(n);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.results, 0);
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(o.failure, "server down");
  EXPECT_EQ(n->probeError, "server down");
}

TEST_F(NodeProbe, AnAnswerOverTheSizeCapFails) {
  // The padding alone has 8000 bytes, well over the limit of 4096, whatever else the answer holds.
  platform::Settings::instance().set(QStringLiteral("connection.probe_answer_limit"), 4096);
  nodeControl(
      Json{{"id", "de-fra-1"}, {"probe", {{"answer", {{"padding", std::string(8000, 'x')}}}}}});
  const Outcome o = probe(listedNode("de-fra-1"));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failure, "the answer is too large");
}

TEST_F(NodeProbe, TheStatusAddressIsUsedOnlyWhileTheTunnelIsUp) {
  // us-ny-1's status address has no server behind it.
  const app::NodePtr n = listedNode("us-ny-1");
  // With equal addresses the test would show nothing about which one is used, so it stops here if
  // the listed node does not have two.
  ASSERT_NE(n->statusIp, n->ip);
  EXPECT_TRUE(probe(n).ok) << "tunnel down: the node's own address";
  tunnel->up = true;
  const Outcome o = probe(n);
  EXPECT_TRUE(o.ok) << "the refused status address is retried on the node's address: "
                    << o.failure.toStdString();
  // The attempt on the status address and its retry make one probe, so the result is reported
  // once.
  EXPECT_EQ(o.results, 1);
}

TEST_F(NodeProbe, AHostNameThatIsNoPlainNameIsNeverSent) {
  const app::NodePtr n = listedNode("de-fra-1");
  // The name is changed after the node was listed, so it is the probe itself that has to refuse
  // it.
  n->host = QStringLiteral("de-fra-1.nodes.plenvik.test\r\nX-Injected: 1");
  const Outcome o = probe(n);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(o.failure, "the node's host name is not usable");
}

TEST_F(NodeProbe, ADownNodeFailsWithItsSocketError) {
  nodeControl(Json{{"id", "sg-1"}, {"down", true}});
  auto& s = makeState();
  // sg-1 is looked up in the regular list, which listedNode does not search.
  const Json list = await(s.fetchNodeList(std::nullopt, QString(), QStringLiteral("regular")));
  app::NodePtr n;
  for (const Json& j : list)
    if (j["id"] == "sg-1") n = nodeOf(j);
  ASSERT_TRUE(n);
  const Outcome o = probe(n);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failures, 1);
  // The text comes from the socket and may differ between systems, so only its presence is
  // checked.
  EXPECT_FALSE(o.failure.isEmpty());
}

}  // namespace
}  // namespace nodestest

namespace nodestest {
namespace {

TEST_F(NodeProbe, ARegionTestProbesTheRealNodesAndPicksTheIspMatch) {
  tunnel->up = true;
  tunnel->keyword = QStringLiteral("exampletel");
  auto& s = makeState(true);
  const Json list = await(s.fetchNodeList(std::nullopt, QString(), QStringLiteral("free")));
  QList<app::NodePtr> region;
  for (const Json& n : list)
    if (n["region"] == "us") region << nodeOf(n);
  // With a single node in the region the choice by ISP would prove nothing.
  ASSERT_EQ(region.size(), 2);
  const QString type = QStringLiteral("free"), key = QStringLiteral("us");
  awaitDone(s.testRegion(type, key, region, &rootObject), app::Milliseconds(100));
  ASSERT_TRUE(s.currentSelection().has_value());
  EXPECT_EQ(s.currentSelection()->selected->id, "us-1") << "the node that lists the client's ISP";
  // The ISP match decides the choice but does not spare the other node its probe.
  for (const auto& n : region)
    EXPECT_TRUE(n->rttMs.has_value()) << n->id->toStdString() << " was probed";
  EXPECT_TRUE(tunnel->up) << "reconnected";
  // The tunnel was up at the start, so the region test takes it down once and brings it back once.
  EXPECT_EQ(tunnel->count("disconnect"), 1);
  EXPECT_EQ(tunnel->count("connect"), 1);
}

}  // namespace
}  // namespace nodestest

namespace nodestest {
namespace {

TEST_F(NodeProbe, ANewerProbeOfTheSameRecordSupersedesTheOlder) {
  struct Case {
    const char* name;
    bool tunnelUp;  // with the tunnel up a failed first attempt is retried on the other address
  };
  for (const Case c : {Case{"tunnel down", false}, Case{"tunnel up", true}}) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since the second case changes the addresses and a probe leaves
    // its marks on the record.
    const app::NodePtr n = listedNode("de-fra-1");
    tunnel->up = c.tunnelUp;
    if (c.tunnelUp) {
      // The status address (probed first while the tunnel is up) has the server; the node's
      // own address, where a retry would go, has none.
      n->statusIp = n->ip;
      n->ip = QStringLiteral("127.0.1.250");
    }
    Outcome older, newer;
    app::ProbeResult olderResult = [&older](const app::NodePtr&) { ++older.results; };
    app::ProbeFailure olderFailure = [&older](const QString& e) {
      ++older.failures;
      older.failure = e;
    };
    app::ProbeResult newerResult = [&newer](const app::NodePtr&) { ++newer.results; };
    // Both start before any event is handled, so the older cannot finish before the newer began.
    QCoro::Task<bool> olderProbe = app::probeNode(n, tunnel, olderResult, olderFailure);
    // An empty failure callback is passed, so this probe can report its failure through its
    // returned value alone.
    QCoro::Task<bool> newerProbe = app::probeNode(n, tunnel, newerResult, app::ProbeFailure());
    auto first = coretest::finish(clock.get(), std::move(olderProbe));
    auto second = coretest::finish(clock.get(), std::move(newerProbe));
    // The values below exist only once both tasks are done, so the test must stop here if either
    // is still running.
    ASSERT_TRUE(testsupport::waitFor([&] { return first->done && second->done; }, 10000));
    EXPECT_FALSE(*first->value);
    EXPECT_EQ(older.failure, "Speed test cancelled") << "the older neither retries nor succeeds";
    EXPECT_EQ(older.results, 0);
    EXPECT_TRUE(*second->value);
    EXPECT_EQ(newer.results, 1);
    EXPECT_FALSE(n->probeError.has_value()) << "the older's end leaves the newer's record alone";
  }
}

// The setting asks for a timeout of 0, which would end each wait at once; the probe raises it to
// one second.
TEST_F(NodeProbe, EveryWaitOfAFirstAttemptGetsAtLeastOneSecond) {
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("node_test_timeout"),
                                                  QStringLiteral("0"));
  // A server that takes the connection and never answers the TLS handshake.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.1.201")), 0));
  QList<QTcpSocket*> held;
  // Taking the connection tells the test that the client has got past the TCP connect and is about
  // to start TLS.
  QObject::connect(&silent, &QTcpServer::newConnection,
                   [&] { held << silent.nextPendingConnection(); });
  auto n = std::make_shared<app::Node>();
  n->host = QStringLiteral("de-fra-1.nodes.plenvik.test");
  n->ip = n->statusIp = QStringLiteral("127.0.1.201");
  n->port = QString::number(silent.serverPort());
  Outcome o;
  app::ProbeFailure onFailure = [&o](const QString& e) { o.failure = e; };
  auto probe = coretest::finish(clock.get(), app::probeNode(
                                                 n, tunnel, [](const app::NodePtr&) {}, onFailure));
  ASSERT_TRUE(testsupport::waitFor([&] { return !held.isEmpty(); }));
  testsupport::waitFor([] { return false; }, 100);  // the client's handshake is under way
  // Virtual time: 990 ms stops short of the one-second minimum, and the further 20 ms make 1010
  // and pass it.
  clock->advance(app::Milliseconds(990));
  EXPECT_FALSE(probe->done) << "not before a second";
  clock->advance(app::Milliseconds(20));
  ASSERT_TRUE(testsupport::waitFor([&] { return probe->done; }));
  EXPECT_FALSE(*probe->value);
  EXPECT_EQ(o.failure, "TLS handshake timed out");
  // The settings service outlives this test body, so the zero timeout is taken out again.
  app::service<app::RemoteConfig>().keyMap.remove(QStringLiteral("node_test_timeout"));
}

}  // namespace
}  // namespace nodestest

namespace nodestest {
namespace {

// A TLS server with the certificate of de-ber-1 that holds every request until told to
// answer.
class HeldNodeServer {
 public:
  // The callbacks capture this object, so it must stay in place while its server runs. File errors
  // are checked with EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
  explicit HeldNodeServer(const QString& base) {
    QFile certFile(base + QStringLiteral(".crt")), keyFile(base + QStringLiteral(".key"));
    EXPECT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll()));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    server.setSslConfiguration(config);
    EXPECT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.1.202")), 0));
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time;
      // otherwise some of five simultaneous probes could be left without a reader.
      while (auto* s = static_cast<QSslSocket*>(server.nextPendingConnection()))
        QObject::connect(s, &QSslSocket::readyRead, [this, s] {
          if (s->readAll().endsWith("\r\n\r\n")) held << s;
        });
    });
  }
  // The answer names the host that node() sets, so the probes accept it. Clearing the list keeps a
  // later call from writing to finished sockets and lets tests count new requests from zero.
  void answerAll() {
    for (QSslSocket* s : held) {
      s->write("HTTP/1.1 200 OK\r\n\r\n{\"t\": \"de-ber-1.nodes.plenvik.test\", \"delay\": 0}");
      s->disconnectFromHost();
    }
    held.clear();
  }
  // Nodes differ in their id alone; all lead to this one server under the one name its certificate
  // carries.
  app::NodePtr node(const QString& id) const {
    auto n = std::make_shared<app::Node>();
    n->id = id;
    n->type = QStringLiteral("free");
    n->region = QStringLiteral("de");
    n->host = QStringLiteral("de-ber-1.nodes.plenvik.test");
    n->ip = n->statusIp = QStringLiteral("127.0.1.202");
    n->port = QString::number(server.serverPort());
    return n;
  }

  QSslServer server;
  QList<QSslSocket*> held;
};

TEST_F(NodeProbe, ProbesShareOneTlsContextPerSetOfTrustedRoots) {
  HeldNodeServer server(dir.filePath(QStringLiteral("nodes/de-ber-1")));
  auto& transport = app::service<app::ProbeTransport>();
  // The transport is a shared service that may have built contexts already, so the test compares
  // against this count instead of zero.
  const int before = transport.contextsBuilt();
  std::vector<std::shared_ptr<coretest::detail::Outcome<bool>>> probes;
  for (int i = 0; i < 5; ++i)
    probes.push_back(
        coretest::finish(clock.get(), app::probeNode(server.node(QStringLiteral("n%1").arg(i)),
                                                     tunnel, [](const app::NodePtr&) {})));
  // No probe is answered until all five requests are held, which proves that the five connections
  // were open at the same time.
  ASSERT_TRUE(testsupport::waitFor([&] { return server.held.size() == 5; }, 10000));
  server.answerAll();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return std::all_of(probes.begin(), probes.end(), [](auto& p) { return p->done; }); },
      10000));
  for (const auto& p : probes) EXPECT_TRUE(*p->value);
  EXPECT_EQ(transport.contextsBuilt(), before + 1) << "five handshakes, one context";

  // Another trusted root is another set: the next probe builds the context for it, and the
  // node's certificate, issued under the stack's root, still verifies under the new set.
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // The node's own certificate serves as the extra root simply because it is at hand; any
  // certificate not yet in the set would change it.
  QFile other(dir.filePath(QStringLiteral("nodes/de-ber-1.crt")));
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  config.addCaCertificates(QSslCertificate::fromData(other.readAll()));
  QSslConfiguration::setDefaultConfiguration(config);
  auto again = coretest::finish(clock.get(), app::probeNode(server.node(QStringLiteral("n9")),
                                                            tunnel, [](const app::NodePtr&) {}));
  // answerAll emptied the list, so a size of 1 counts this probe's request alone.
  ASSERT_TRUE(testsupport::waitFor([&] { return server.held.size() == 1; }, 10000));
  server.answerAll();
  ASSERT_TRUE(testsupport::waitFor([&] { return again->done; }, 10000));
  EXPECT_TRUE(*again->value);
  // The count is cumulative: one context for the first set of roots and one for the second.
  EXPECT_EQ(transport.contextsBuilt(), before + 2);
}

TEST_F(NodeProbe, AProbeAnsweredAfterThePageIsGoneTouchesNothing) {
  HeldNodeServer server(dir.filePath(QStringLiteral("nodes/de-ber-1")));
  auto& s = makeState();
  // The page is the object the region test is tied to, held by a pointer so that it can be
  // destroyed in the middle of the test.
  auto page = std::make_unique<QObject>();
  const app::NodePtr n = server.node(QStringLiteral("late-1"));
  const QString type = QStringLiteral("free"), region = QStringLiteral("de");
  auto test = coretest::finish(clock.get(), s.testRegion(type, region, {n}, page.get()));
  ASSERT_TRUE(testsupport::waitFor([&] { return server.held.size() == 1; }, 10000))
      << "the probe's request reached the node";
  // Starting the region test may already have called the tunnel, so the calls are compared with
  // this snapshot and not with an empty list.
  const QStringList callsBefore = tunnel->calls;

  // The page and the node state go while the node still holds its answer.
  page.reset();
  state.reset();
  server.answerAll();
  testsupport::waitFor([] { return false; }, 300);  // the answer crosses to the window's thread
  clock->advance(app::Milliseconds(3000));          // the region test's ticks come and go
  testsupport::waitFor([] { return false; }, 100);

  EXPECT_EQ(tunnel->calls, callsBefore) << "no node applied, no tunnel brought up";
  EXPECT_FALSE(n->probeError.has_value());

  // A link that goes while its step is under way drops the step's late outcome.
  {
    auto link = app::service<app::ProbeTransport>().open();
    // Started without handling any event, so that its outcome cannot have arrived yet.
    auto connecting = std::make_shared<coretest::detail::Outcome<coretest::detail::Done>>();
    coretest::detail::keep(
        coretest::detail::asDone(link->connectTo(
            QStringLiteral("127.0.1.202"), server.server.serverPort(), app::Milliseconds(5000))),
        connecting);
    // The link goes before the event loop has run again, so the connect's outcome is still on its
    // way. The wait that follows gives it time to arrive, if it could.
    link.reset();
    testsupport::waitFor([] { return false; }, 200);
    EXPECT_FALSE(connecting->done) << "the outcome of a link that is gone reaches nobody";
  }
}

}  // namespace
}  // namespace nodestest
