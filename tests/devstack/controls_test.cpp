// The test controls: hosts taken down and brought back, delays, status answers, garbage, and
// the configuration stamp.

#include "backend_fixture.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QStringDecoder>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace devstacktest {
namespace {

// Disturbs single hosts of a running stack through control calls and watches the effect from
// outside, on HTTPS and on the socket protocol. host() posts the change, then ping() and
// socketPing() send the same signed API call over the two transports, so a test can show that a
// fault covers both. A fault without a count lasts until another replaces it or a reset clears it,
// so the order of the calls in a test matters. SetUp() starts the stack for every test.
class Controls : public BackendTest {
 protected:
  void SetUp() override { start(); }
  Json host(const Json& body) { return control("POST", QStringLiteral("/control/host"), body); }
  HttpAnswer ping(const char* name) {
    return postSigned(url(name) + "/api/v3/ping", commonParams());
  }
  // Signs the parameters itself with signMap() before sending them to the host's tcp address.
  // Tests take a "mark" in the decoded answer as the sign of a whole reply.
  SocketAnswer socketPing(const char* name) {
    return message(url(name, "tcp"), QStringLiteral("/api/v3/ping"),
                   signMap(commonParams(), constant));
  }
};

TEST_F(Controls, AHostTakenDownRefusesConnectionsUntilItIsBroughtBack) {
  // Kept from before the host goes down, to name it by URL later and to show that its port has not
  // changed.
  const QString https = url("hub1");
  ASSERT_EQ(ping("hub1").status, 200);
  EXPECT_EQ(host(Json{{"host", "hub1"}, {"down", true}})["host"]["down"], true);

  // A refusal and not a timeout is expected, on HTTPS, plain HTTP and the socket alike: one switch
  // closes all three.
  EXPECT_EQ(ping("hub1").error, QNetworkReply::ConnectionRefusedError);
  EXPECT_EQ(http("GET", url("hub1", "http") + "/api/v3/ping").error,
            QNetworkReply::ConnectionRefusedError);
  const SocketAnswer socket = socketPing("hub1");
  EXPECT_FALSE(socket.connected);
  EXPECT_EQ(socket.error, QAbstractSocket::ConnectionRefusedError);
  EXPECT_EQ(ping("hub2").status, 200) << "the other hosts stay up";

  // Addressed by its URL this time; it comes back on the same ports.
  host(Json{{"host", https.toStdString()}, {"down", false}});
  EXPECT_EQ(url("hub1"), https);
  EXPECT_EQ(ping("hub1").json()["data"]["host"], "hub1");
  EXPECT_TRUE(socketPing("hub1").json().contains("mark"));
}

// While a host is down its ports stay its own: a socket that asks for one of them does not
// get it, so the host comes back on the same port however busy the machine is.
TEST_F(Controls, AHostThatIsDownKeepsItsPortsFromOtherSockets) {
  const QUrl tcp(url("hub2", "tcp"));
  host(Json{{"host", "hub2"}, {"down", true}});
  // A bare system socket without any address reuse option, so the bind below meets the port as an
  // ordinary program would.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  // The kernel wants port and address in network byte order, while QUrl and QHostAddress give them
  // in host order.
  at.sin_family = AF_INET;
  at.sin_port = htons(quint16(tcp.port()));
  at.sin_addr.s_addr = htonl(QHostAddress(tcp.host()).toIPv4Address());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(bound, -1);
  EXPECT_EQ(error, EADDRINUSE);
  // Together with the failed bind this shows both halves of the rule: the port is taken, yet
  // nothing accepts connections on it.
  EXPECT_EQ(socketPing("hub2").error, QAbstractSocket::ConnectionRefusedError);

  host(Json{{"host", "hub2"}, {"down", false}});
  EXPECT_TRUE(socketPing("hub2").json().contains("mark"));
}

TEST_F(Controls, ADelayedHostAnswersLate) {
  host(Json{{"host", "hub2"}, {"delay_ms", 300}});
  // Started after the control call, so only the ping is measured. The checks set just a lower
  // bound, because a busy machine may answer later still.
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(ping("hub2").status, 200);
  EXPECT_GE(timer.elapsed(), 300);
  timer.restart();
  EXPECT_TRUE(socketPing("hub2").json().contains("mark"));
  EXPECT_GE(timer.elapsed(), 300);
}

TEST_F(Controls, StatusAnswersCountDownAndCarryTheirBody) {
  // "times" is the number of requests to spoil, after which the host recovers by itself. No body
  // is given, so the answer is an HTML page.
  host(Json{{"host", "hub1"}, {"fault", {{"kind", "status"}, {"status", 503}, {"times", 2}}}});
  for (int i = 0; i < 2; ++i) {
    const HttpAnswer a = ping("hub1");
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.startsWith("<html>")) << a.body.toStdString();
  }
  EXPECT_EQ(ping("hub1").status, 200) << "the third request is answered";

  // Without "times" the fault does not run out, so it is still there for the socket call after the
  // ping. The body given here takes the place of the HTML page.
  host(Json{{"host", "hub1"},
            {"fault", {{"kind", "status"}, {"status", 502}, {"body", {{"data", {{"x", 1}}}}}}}});
  const HttpAnswer bad = ping("hub1");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json()["data"]["x"], 1);
  // The socket client reads the status as text, in the reason of the JSON answer.
  const SocketAnswer refused = socketPing("hub1");
  EXPECT_EQ(refused.json()["reason"], "502 Bad Gateway");

  // The log runs from the oldest entry on: 0 and 1 are the two 503 answers, 2 is the ping that got
  // through, recorded with the fault that applied to it then.
  const Json log = requests();
  EXPECT_EQ(log[0]["status"], 503);
  EXPECT_EQ(log[0]["fault"], "status");
  EXPECT_EQ(log[2]["fault"], "none");
}

TEST_F(Controls, GarbageAndSilence) {
  auto utf8 = [](const QByteArray& b) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder works lazily: the conversion to QString is what runs it, and without it
    // hasError() would have nothing to report.
    [[maybe_unused]] const QString text = decoder(b);
    return !decoder.hasError();
  };
  host(Json{{"host", "hub1"}, {"fault", "garbage"}});
  // Only the content is spoiled; the HTTP answer itself is complete, with status 200.
  const HttpAnswer cut = ping("hub1");
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.json().is_discarded()) << cut.body.toStdString();
  const SocketAnswer cutSocket = socketPing("hub1");
  // The scrambling of the socket reply still comes undone, so the damage lies in the JSON text
  // inside it.
  EXPECT_FALSE(unscrambleReply(cutSocket.wire).isEmpty());
  EXPECT_TRUE(cutSocket.json().is_discarded());

  host(Json{{"host", "hub1"}, {"fault", "binary"}});
  EXPECT_FALSE(utf8(ping("hub1").body));
  EXPECT_FALSE(utf8(unscrambleReply(socketPing("hub1").wire)));

  // Both kinds accept the connection and close it without a byte, so there is no HTTP status to
  // read and it stays 0.
  for (const char* kind : {"empty", "reset"}) {
    SCOPED_TRACE(kind);
    host(Json{{"host", "hub1"}, {"fault", kind}});
    const HttpAnswer h = ping("hub1");
    EXPECT_NE(h.error, QNetworkReply::NoError);
    EXPECT_EQ(h.status, 0);
    const SocketAnswer s = socketPing("hub1");
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(s.closedByServer);
    EXPECT_TRUE(s.wire.isEmpty());
  }
  host(Json{{"host", "hub1"}, {"fault", "none"}});
  EXPECT_EQ(ping("hub1").status, 200);
}

TEST_F(Controls, TheConfigurationStampMovesWithTheConfiguration) {
  const HttpAnswer first = postSigned(url("hub1") + "/api/v3/configurations", commonParams());
  // The stamp stands twice in this answer, at the top level and again inside the data.
  const qint64 stamp = first.json()["last_modified"]["config"].get<qint64>();
  EXPECT_EQ(first.json()["data"]["last_modified"]["config"], stamp);

  const Json changed = control("POST", QStringLiteral("/control/config"),
                               Json{{"keys", {{"enable_coupon", "false"}}}});
  EXPECT_GE(changed["stamp"].get<qint64>(), stamp);
  const Json second = postSigned(url("hub1") + "/api/v3/configurations", commonParams()).json();
  EXPECT_EQ(second["data"]["config"]["enable_coupon"], "false");
  // Every answer carries the stamp, not only the configuration's.
  EXPECT_EQ(ping("hub2").json()["last_modified"]["config"], changed["stamp"]);

  // A stamp set by hand is passed on as it is, even as text, and on the other hosts too.
  control("POST", QStringLiteral("/control/config"), Json{{"stamp", "2031-02-03 04:05:06"}});
  EXPECT_EQ(ping("hub3").json()["last_modified"]["config"], "2031-02-03 04:05:06");
  // A null value removes the key instead of storing null. The stamp 5 is lower than the earlier
  // ones and is still accepted: a stamp set by hand may go backwards.
  control("POST", QStringLiteral("/control/config"),
          Json{{"keys", {{"enable_coupon", nullptr}}}, {"stamp", 5}});
  const Json third = postSigned(url("hub1") + "/api/v3/configurations", commonParams()).json();
  EXPECT_FALSE(third["data"]["config"].contains("enable_coupon"));
  EXPECT_EQ(third["last_modified"]["config"], 5);
}

TEST_F(Controls, BadControlRequestsAreRefused) {
  // These go through http() because the status itself is what is checked.
  const QString base = q(info["control"].get<std::string>());
  EXPECT_EQ(
      http("POST", base + "/control/host", bytes(Json{{"host", "nowhere"}, {"down", true}})).status,
      400);
  EXPECT_EQ(
      http("POST", base + "/control/host", bytes(Json{{"host", "hub1"}, {"fault", "melt"}})).status,
      400);
  EXPECT_EQ(http("POST", base + "/control/config", bytes(Json{{"form", "old"}})).status, 400);
  EXPECT_EQ(http("POST", base + "/control/needle", bytes(Json{{"page", "9"}})).status, 400);
  // Values of the wrong type are refused; the stack goes on answering.
  EXPECT_EQ(
      http("POST", base + "/control/host", bytes(Json{{"host", "hub1"}, {"delay_ms", "soon"}}))
          .status,
      400);
  // The kind is valid here and only the nested "times" is wrong, so the check has to reach into
  // the fault object.
  EXPECT_EQ(http("POST", base + "/control/host",
                 bytes(Json{{"host", "hub1"}, {"fault", {{"kind", "status"}, {"times", "x"}}}}))
                .status,
            400);
  // Also shows that the refused requests left no fault behind on hub1, which most of them named.
  EXPECT_EQ(ping("hub1").status, 200);
  EXPECT_EQ(http("HEAD", url("hub1") + "/api/v3/ping").status, 200);
}

TEST_F(Controls, ResetBringsEverythingBack) {
  host(Json{{"host", "hub1"}, {"down", true}});
  host(Json{{"host", "hub2"}, {"delay_ms", 5000}, {"fault", "garbage"}});
  control("POST", QStringLiteral("/control/config"), Json{{"refusal", "maintenance"}});
  control("POST", QStringLiteral("/control/reset"));
  // Checked before the pings below, which would fill the log again.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(ping("hub1").status, 200);
  EXPECT_EQ(ping("hub2").json()["data"]["host"], "hub2");
  EXPECT_EQ(
      postSigned(url("hub3") + "/api/v3/configurations", commonParams()).json()["data"]["status"],
      "ok");
  const Json state = control("GET", QStringLiteral("/control/state"));
  // Runs over every host the stack lists, including those this test never touched.
  for (const Json& h : state["hosts"]) {
    EXPECT_EQ(h["down"], false);
    EXPECT_EQ(h["delay_ms"], 0);
    EXPECT_EQ(h["fault"]["kind"], "none");
  }
}

}  // namespace
}  // namespace devstacktest
