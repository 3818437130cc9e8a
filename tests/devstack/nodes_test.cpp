// The node servers of the stack from the wire side: each node of the list that can be reached
// answers the probe over TLS with its host name in a certificate of the stack's authority; the
// probe controls, a node taken down and up again, the backend's login tokens (guests' among
// them) taken by the nodes, and the script that starts and stops them with the backend.

#include "connection_fixture.h"

#include <QDir>
#include <QProcess>

#include <algorithm>
#include <cctype>
#include <csignal>

namespace devstacktest {
namespace {

// Starts a stack together with its node servers and questions them as a client would, through raw
// TLS exchanges. The set-up gives the stack a node directory and the hive program, and the tests
// then take a node's record from the API and turn it into a probe or a hello sent to the ip and
// port it names. Between requests the control side changes how a node behaves, so the next
// exchange shows the effect. The last test does not use the class: it drives the shell script in a
// directory of its own and follows the process ids the script leaves behind.
class Nodes : public ConnectionTest {
 protected:
  void SetUp() override {
    devstack::StackOptions options;
    // The nodes' files go below the test's own temporary directory, where the token test later
    // reads nodes/tokens.
    options.connection.nodeDir = dir.filePath(QStringLiteral("nodes"));
    options.connection.hiveProgram = testsupport::outputDir() + QStringLiteral("/bin/plenvik-hive");
    start(options);
  }

  Json listed(const std::string& token = {}) {
    return api("/api/v3/node/get", Json{{"token", token}})["data"]["node_list"];
  }
  // Asks for the whole list again on each call, so the record is as fresh as the call. An id that
  // is not listed gives a null Json, which probe() and hello() cannot use.
  Json node(const std::string& id) {
    for (const Json& n : listed())
      if (n["id"] == id) return n;
    return Json();
  }
  // The port may come as text or as a number, so "8443" and 8443 both give 8443. Text that does
  // not start with a number makes std::stoi throw, which fails the test.
  static quint16 portOf(const Json& n) {
    return static_cast<quint16>(n["port"].is_string() ? std::stoi(n["port"].get<std::string>())
                                                      : n["port"].get<int>());
  }
  // Connects to the record's ip, while the host name goes into the request and is the name the
  // certificate is checked against. Passing verifyName changes only that check, not where the
  // connection goes.
  RawAnswer probe(const Json& n, const QString& verifyName = {}, const std::string& query = {}) {
    const std::string host = n["host"];
    return rawExchange(q(n["ip"].get<std::string>()), portOf(n), probeRequest(host, query), &tls,
                       verifyName.isEmpty() ? q(host) : verifyName);
  }
  // Everything but the token and the uid is fixed, so two hellos to one node can differ in their
  // answer only through those two or through a change made on the backend in between.
  Json hello(const Json& n, const std::string& token, const std::string& uid) {
    const Json h = {{"app", "plenvik"},   {"token", token},    {"uid", uid},    {"device", "dddd"},
                    {"version", "1.0.0"}, {"packets", false},  {"ipv6", false}, {"dns", ""},
                    {"uploadLimit", 0},   {"downloadLimit", 0}};
    const RawAnswer a = rawExchange(q(n["ip"].get<std::string>()), portOf(n), helloFrame(h), &tls,
                                    q(n["host"].get<std::string>()), {}, helloAnswered);
    return helloAnswer(a.bytes);
  }
  Json nodeControl(const Json& body) {
    return control("POST", QStringLiteral("/control/node"), body);
  }

  QTemporaryDir dir;
};

// A record without these members counts as reachable, because the default is an empty text. Both
// members have to be texts: value() with a string default throws on a JSON boolean.
bool reachable(const Json& n) {
  return n.value("disable", std::string()) != "true" &&
         n.value("status", std::string()) != "offline";
}

TEST_F(Nodes, EveryReachableNodeAnswersTheProbeOverTls) {
  int answered = 0;
  for (const Json& n : listed()) {
    const std::string host = n["host"];
    if (!reachable(n)) {
      const RawAnswer a = probe(n);
      EXPECT_FALSE(a.connected) << host << ": nothing listens for a disabled or offline node";
      continue;
    }
    // The timer also covers connecting and the TLS handshake, which makes it an upper bound for
    // the delay the node reports about itself.
    QElapsedTimer roundTrip;
    roundTrip.start();
    const RawAnswer a = probe(n, {}, "&ip=203.0.113.10&isp=Example%20Telecom&country=US");
    const qint64 roundTripMs = roundTrip.elapsed();
    ASSERT_TRUE(a.encrypted) << host << ": " << a.tlsError.toStdString();
    EXPECT_EQ(a.statusLine(), "HTTP/1.1 200 OK") << host;
    const Json body = parse(a.body());
    ASSERT_TRUE(body.is_object()) << a.bytes.toStdString();
    EXPECT_EQ(body["t"], host);
    EXPECT_EQ(body["hostname"], host);
    EXPECT_EQ(body["node_tree"][host]["version"], "1.0.0");
    for (const char* key :
         {"tls_mode", "dns_protocol", "linkup_limit", "linkdown_limit", "ip6", "delay"})
      EXPECT_TRUE(body[key].is_string()) << key;
    // An idle node holds nothing: what it reports is only the time it took to answer, which can
    // be a few milliseconds on a loaded machine but never more than the whole exchange took.
    const std::string delay =
        body["delay"].is_string() ? body["delay"].get<std::string>() : std::string("x");
    // all_of() is true for an empty range, hence the separate test for empty. Passing this check
    // also means that std::stoll below gets digits and no sign.
    ASSERT_TRUE(!delay.empty() && std::all_of(delay.begin(), delay.end(), ::isdigit))
        << host << ": " << delay;
    // If the exchange took 7 ms, a reported delay of 0 to 7 passes and 8 fails.
    EXPECT_LE(std::stoll(delay), roundTripMs)
        << host << ": an idle node reports no delay of its own";
    ++answered;
  }
  // Without this count the test would also pass on an empty list, or on one where every node is
  // marked offline.
  EXPECT_EQ(answered, 12);

  // The certificate names the node's own host, and only it.
  const RawAnswer other = probe(node("us-1"), QStringLiteral("us-2.nodes.plenvik.test"));
  // The connection still goes to us-1 and only the expected name is that of us-2, so it is the
  // handshake that has to fail.
  EXPECT_FALSE(other.encrypted);
  EXPECT_FALSE(other.tlsError.isEmpty());
}

TEST_F(Nodes, ProbeControlsChangeTheAnswer) {
  const Json n = node("de-fra-1");
  nodeControl(Json{{"id", "de-fra-1"},
                   {"probe", {{"answer", {{"t", "elsewhere.test"}, {"delay", "800"}}}}}});
  Json body = parse(probe(n).body());
  EXPECT_EQ(body["t"], "elsewhere.test");
  EXPECT_EQ(body["delay"], "800");
  EXPECT_EQ(body["hostname"], n["host"]) << "members not named stay";

  // A node that takes its time reports it as its delay.
  nodeControl(Json{{"id", "de-fra-1"}, {"probe", {{"hold_ms", 300}}}});
  // Started after the control call, so only the probe itself is timed.
  QElapsedTimer t;
  t.start();
  body = parse(probe(n).body());
  // The elapsed time shows that the node really waited, and the delay member shows that it says
  // so.
  EXPECT_GE(t.elapsed(), 300);
  EXPECT_GE(std::stoi(body["delay"].get<std::string>()), 300);

  // A node that closes without answering.
  nodeControl(Json{{"id", "de-fra-1"}, {"probe", {{"close", true}}}});
  const RawAnswer closed = probe(n);
  // The handshake succeeds and then nothing follows. That sets this case apart from a node taken
  // down, where not even the connection is made.
  EXPECT_TRUE(closed.encrypted);
  EXPECT_TRUE(closed.bytes.isEmpty());

  // A null probe clears the overrides, so the node names its own host again.
  nodeControl(Json{{"id", "de-fra-1"}, {"probe", nullptr}});
  EXPECT_EQ(parse(probe(n).body())["t"], n["host"]);
  EXPECT_EQ(
      controlAnswer(QStringLiteral("/control/node"), Json{{"id", "nope"}, {"down", true}}).status,
      400);
}

TEST_F(Nodes, ANodeTakenDownRefusesAndComesBackOnItsPort) {
  // Read before the node goes down, so the port compared below is the one it had at first.
  const Json n = node("sg-1");
  nodeControl(Json{{"id", "sg-1"}, {"down", true}});
  EXPECT_FALSE(probe(n).connected);
  const Json state = nodeControl(Json{{"id", "sg-1"}, {"down", false}});
  EXPECT_EQ(state["node"]["port"], portOf(n));
  EXPECT_EQ(parse(probe(n).body())["t"], n["host"]);

  // A reset brings every node back as configured.
  nodeControl(Json{{"id", "sg-1"}, {"down", true}, {"probe", {{"answer", {{"t", "x"}}}}}});
  control("POST", QStringLiteral("/control/reset"));
  EXPECT_EQ(parse(probe(node("sg-1")).body())["t"], n["host"]);
  for (const Json& s : control("GET", QStringLiteral("/control/connection"))["nodes"])
    EXPECT_FALSE(s["down"].get<bool>());
}

TEST_F(Nodes, TheNodesTakeExactlyTheBackendsLoginTokens) {
  const Json n = node("us-la-1");
  const Json g = guest(guestParams())["data"]["guest"]["token"];
  ASSERT_TRUE(g["token"].is_string());
  // dump() writes the uid as JSON text, so a number 7 becomes the text 7, the form in which
  // hello() sends it.
  const std::string guestUid = g["uid"].dump();

  Json answer = hello(n, g["token"], guestUid);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["node"], n["host"]);

  const std::string demo = signIn("demo", "plenvik-demo");
  const Json demoUid = api("/api/v3/user/get", Json{{"token", demo}})["data"]["user"]["uid"];
  EXPECT_EQ(hello(n, demo, demoUid.dump())["ok"], true);
  EXPECT_EQ(hello(n, demo, "demo")["ok"], true) << "the client names itself by its sign-in name";
  // Token and uid are each valid here and only the pair is wrong. The error is the same as for an
  // unknown token, so the answer does not tell the two apart.
  EXPECT_EQ(hello(n, demo, guestUid)["error"], "invalid token") << "the token of another uid";
  EXPECT_EQ(hello(n, "not-a-token", guestUid)["error"], "invalid token");

  // The token file holds digests, never a working token.
  const QString file = dir.filePath(QStringLiteral("nodes/tokens"));
  const QByteArray text = QByteArray::fromStdString(testsupport::readText(file).toStdString());
  EXPECT_FALSE(text.contains(QByteArray::fromStdString(demo)));
  EXPECT_FALSE(text.contains(QByteArray::fromStdString(g["token"].get<std::string>())));
  EXPECT_TRUE(text.contains("sha256:"));
  // Neither the group nor others may have the read bit: mode 0600 passes, 0640 fails.
  EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());

  // A revoked token and one of a disabled account stop working at once.
  accountsControl("revoke", Json{{"token", demo}});
  // Asked of a different node than before, which shows that the change is not limited to the node
  // that had already seen the token.
  EXPECT_EQ(hello(node("us-1"), demo, demoUid.dump())["error"], "invalid token");
  // Signing in again works after the revocation, so only that one token was withdrawn. It also
  // supplies a live token for the disabled account step.
  const std::string again = signIn("demo", "plenvik-demo");
  EXPECT_EQ(hello(node("us-1"), again, demoUid.dump())["ok"], true);
  accountsControl("change", Json{{"account", "demo"}, {"active", false}});
  EXPECT_EQ(hello(node("us-1"), again, demoUid.dump())["error"], "invalid token");
}

TEST(NodesScript, TheScriptStartsTheNodesWithTheBackendAndStopsThemWithIt) {
  QTemporaryDir dir;
  // Start and stop are tied together only by the same --dir. The script has to return by itself
  // within 60 seconds while the stack goes on running, and the merged channels put its error
  // output into the failure message.
  auto run = [&](const char* command) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"),
            {QDir(testsupport::sourceDir()).filePath(QStringLiteral("scripts/devstack")),
             QLatin1String(command), QStringLiteral("--dir"), dir.path()});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
  };
  run("start");
  const Json info =
      parse(testsupport::readText(dir.filePath(QStringLiteral("devstack.json"))).toUtf8());
  const Json& nodes = info["connection"]["nodes"];
  // The list read without a token has 12 reachable nodes; the admin-only one makes 13.
  ASSERT_EQ(nodes.size(), 13u) << "every reachable node, the admin-only one among them";
  std::vector<pid_t> pids;
  for (const Json& n : nodes) pids.push_back(n["pid"].get<pid_t>());
  // Signal 0 delivers nothing and only reports whether the process can be signalled, so 0 means it
  // is alive.
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << pid;

  // One of them answers with the CA the stack wrote.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // This replaces the default authorities, so a certificate issued by any other one would fail the
  // handshake.
  tls.setCaCertificates(QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem"))));
  const RawAnswer a =
      rawExchange(q(nodes[0]["address"].get<std::string>()), nodes[0]["port"].get<quint16>(),
                  probeRequest(nodes[0]["host"]), &tls, q(nodes[0]["host"].get<std::string>()));
  EXPECT_EQ(parse(a.body())["t"], nodes[0]["host"]);

  run("stop");
  // A process may need a moment to end after the script has returned, so each is polled for up to
  // 5 seconds until kill() fails.
  for (pid_t pid : pids)
    EXPECT_TRUE(testsupport::waitFor([pid] { return ::kill(pid, 0) != 0; }, 5000))
        << pid << " outlived the stack";
}

}  // namespace
}  // namespace devstacktest
