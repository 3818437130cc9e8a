// The data path between the real core and the node server in network namespaces: parallel
// streams over several node sessions, optimistic opens, offload packets in tunnel mode, tunnel
// packets over UDP (and in the session where UDP is blocked), a session lost in the middle of
// transfers, and a reader that stops reading.

#include "netlab.h"

#include "test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

using namespace coretest;

namespace {

const QStringList socks{"--socks", "127.0.0.1:1234"};
const QStringList connectProxy{"--connect-proxy", "127.0.0.1:9876"};
const QStringList httpProxy{"--http-proxy", "127.0.0.1:9876"};

bool isReset(const QString& error) {
  return error.contains("reset", Qt::CaseInsensitive) ||
         error.contains("broken pipe", Qt::CaseInsensitive);
}

// The largest packets the node's sessions counted when they closed ("largest in N, out M").
std::pair<int, int> largestPackets(const NetLab& lab) {
  int in = 0, out = 0;
  static const QRegularExpression re(QStringLiteral("largest in (\\d+), out (\\d+)"));
  for (const QString& line : lab.logLines("hive.log")) {
    const auto m = re.match(line);
    if (!m.hasMatch()) continue;
    in = std::max(in, m.captured(1).toInt());
    out = std::max(out, m.captured(2).toInt());
  }
  return {in, out};
}

// Waits (with a deadline) until every packet session the node opened has closed and counted
// its packets: the sessions of a group close one by one, and the one that carried a direction's
// largest packets may be the last.
bool packetSessionsClosed(const NetLab& lab, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    int opened = 0, closed = 0;
    for (const QString& line : lab.logLines("hive.log")) {
      if (line.contains("session open from") && line.contains(" packets")) ++opened;
      if (line.contains("closed") && line.contains("largest in")) ++closed;
    }
    if (opened > 0 && closed >= opened) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(10);
  }
}

// The datagrams the node's packet sessions received and sent, summed over the sessions
// ("datagrams in N, out M" when they closed).
std::pair<qint64, qint64> datagramCounts(const NetLab& lab) {
  qint64 in = 0, out = 0;
  static const QRegularExpression re(QStringLiteral("datagrams in (\\d+), out (\\d+)"));
  for (const QString& line : lab.logLines("hive.log")) {
    const auto m = re.match(line);
    if (!m.hasMatch()) continue;
    in += m.captured(1).toLongLong();
    out += m.captured(2).toLongLong();
  }
  return {in, out};
}

// A counter of /proc/net/snmp in a namespace ("Tcp", "InCsumErrors").
qint64 snmpCounter(const NetLab& lab, const QString& ns, const QString& group,
                   const QString& name) {
  const QStringList lines =
      lab.run(ns, QStringLiteral("cat"), {"/proc/net/snmp"}).split('\n', Qt::SkipEmptyParts);
  for (int i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].startsWith(group + ":") || !lines[i + 1].startsWith(group + ":")) continue;
    const QStringList names = lines[i].split(' ', Qt::SkipEmptyParts);
    const QStringList values = lines[i + 1].split(' ', Qt::SkipEmptyParts);
    const auto at = names.indexOf(name);
    if (at > 0 && at < values.size()) return values[at].toLongLong();
  }
  return -1;
}

// Tunnel mode on, then `bytes` down and up through the tunnel, checked byte for byte (a packet
// with a wrong checksum or a wrong segment would never reach the application), and where the
// packets end (the client's and the web server's TCP) none had a bad checksum; then off, once
// the node's packet sessions have closed and counted their packets.
void transfersBothWays(NetLab& lab, const QJsonObject& coreSettings, qint64 bytes) {
  const QString url = QStringLiteral("http://203.0.113.10/pattern/%1?seed=5").arg(bytes);
  const Fetch direct = fetch(lab, url, {"--sha256"});
  ASSERT_EQ(direct.bytes, bytes) << direct.error.toStdString();
  CoreDriver core(lab, coreSettings);
  core.connectTo();
  core.option("ForceRouting", "on");
  core.send("on");
  ASSERT_EQ(core.property("state"), "tunnel connected");
  const Fetch down = fetch(lab, url, {"--sha256"}, 30);
  EXPECT_EQ(down.bytes, bytes) << down.error.toStdString();
  EXPECT_EQ(down.sha256, direct.sha256);
  const Fetch up = fetch(lab, QStringLiteral("http://203.0.113.10/sink?seed=9"),
                         {"--upload", QString::number(bytes)}, 30);
  EXPECT_EQ(up.body, QStringLiteral("ok %1").arg(bytes)) << up.error.toStdString();
  for (const QString& ns : {lab.client, lab.internet}) {
    EXPECT_EQ(snmpCounter(lab, ns, "Tcp", "InCsumErrors"), 0) << ns.toStdString();
    EXPECT_EQ(snmpCounter(lab, ns, "Ip", "InHdrErrors"), 0) << ns.toStdString();
  }
  core.send("off");
  ASSERT_TRUE(packetSessionsClosed(lab));
}

// The packets each of the node's packet sessions carried in and out, as counted when it closed.
std::vector<std::pair<qint64, qint64>> packetsPerSession(const NetLab& lab) {
  std::vector<std::pair<qint64, qint64>> out;
  static const QRegularExpression re(QStringLiteral("\\(packets in (\\d+), out (\\d+)"));
  for (const QString& line : lab.logLines("hive.log"))
    if (const auto m = re.match(line); m.hasMatch())
      out.emplace_back(m.captured(1).toLongLong(), m.captured(2).toLongLong());
  return out;
}

// The client's node sessions: "local-port bytes-received" per established connection.
std::vector<std::pair<QString, qint64>> nodeSessions(const NetLab& lab) {
  std::vector<std::pair<QString, qint64>> out;
  const QString text = lab.run(lab.client, QStringLiteral("ss"),
                               {"-tinH", "state", "established", "dst", kNodeSeen});
  static const QRegularExpression local(QStringLiteral("192\\.0\\.2\\.2:(\\d+)"));
  static const QRegularExpression received(QStringLiteral("bytes_received:(\\d+)"));
  QString port;
  for (const QString& line : text.split('\n')) {
    if (const auto m = local.match(line); m.hasMatch()) port = m.captured(1);
    if (const auto m = received.match(line); m.hasMatch() && !port.isEmpty()) {
      out.emplace_back(port, m.captured(1).toLongLong());
      port.clear();
    }
  }
  return out;
}

}  // namespace

TEST(CoreDataPath, ParallelStreamsKeepTheirOrderAndContentBothWays) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  // Every stream its own pattern (seed 1..16): a byte out of place or from another stream
  // changes its digest. The direct path gives the digests to expect.
  const QString url = QStringLiteral("http://203.0.113.10/pattern/3000000");
  const QStringList parallel{"--parallel", "16", "--sha256"};
  const Fetch direct = fetch(lab, url, parallel);
  ASSERT_EQ(direct.each.size(), 16u) << direct.error.toStdString();

  CoreDriver core(lab);
  core.connectTo();
  core.send("proxyon");
  ASSERT_EQ(core.settledState("proxy connected"), "proxy connected");
  for (const auto& how : {socks, connectProxy}) {
    const Fetch through = fetch(lab, url, how + parallel, 30);
    ASSERT_EQ(through.each.size(), 16u) << through.error.toStdString();
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(through.each[i].bytes, 3000000) << i << ": " << through.each[i].error.toStdString();
      EXPECT_EQ(through.each[i].sha256, direct.each[i].sha256) << "stream " << i;
    }
    // Uploads: the web server checks each body against its pattern.
    const Fetch up = fetch(lab, QStringLiteral("http://203.0.113.10/sink"),
                           how + QStringList{"--parallel", "16", "--upload", "3000000"}, 30);
    ASSERT_EQ(up.each.size(), 16u) << up.error.toStdString();
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_EQ(up.each[i].body, "ok 3000000")
          << "stream " << i << ": " << up.each[i].error.toStdString();
  }
  core.send("proxyoff");
}

TEST(CoreDataPath, ARefusedOpenResetsTheClientsConnectionAfterTheOptimisticAnswer) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  CoreDriver core(lab);
  core.connectTo();
  core.send("proxyon");
  ASSERT_EQ(core.settledState("proxy connected"), "proxy connected");
  // No such name at the node's resolver: the node refuses the open the proxies already
  // answered, and the client's connection is reset (not closed as if the answer were empty).
  for (const auto& how : {socks, connectProxy}) {
    const Fetch refused = fetch(lab, QStringLiteral("http://nowhere.test/whoami"), how);
    EXPECT_EQ(refused.status, 0) << how.join(' ').toStdString();
    EXPECT_TRUE(isReset(refused.error))
        << how.join(' ').toStdString() << ": " << refused.error.toStdString();
  }
  // A plain request has no answer yet when the refusal comes: still a 502.
  EXPECT_EQ(fetch(lab, QStringLiteral("http://nowhere.test/whoami"), httpProxy).status, 502);
  // The session carries on.
  const Fetch after = fetch(lab, QStringLiteral("http://white.test/whoami"), socks);
  EXPECT_EQ(after.body, QString::fromLatin1(kNodeSeen)) << after.error.toStdString();
  core.send("proxyoff");
}

TEST(CoreDataPath, OffloadPacketsArriveAsValidTcpWithAndWithoutOffloadOnOneSide) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    const char* name;
    bool nodeOffload, coreOffload;
  };
  for (const Case c : {Case{"both", true, true}, Case{"node without", false, true},
                       Case{"core without", true, false}}) {
    SCOPED_TRACE(c.name);
    // Inside the session (offload packets never go over the datagram path).
    NetLab lab(c.nodeOffload ? QStringList{"--no-datagrams"}
                             : QStringList{"--no-datagrams", "--no-offload"});
    ASSERT_NO_FATAL_FAILURE(transfersBothWays(
        lab, c.coreOffload ? QJsonObject() : QJsonObject{{"tunnel.offload", false}}, 30000000));
    // Offload packets (many MTUs in one) crossed where both devices take them, and only MTU
    // packets where one side does not.
    const auto [in, out] = largestPackets(lab);
    if (c.nodeOffload && c.coreOffload) {
      EXPECT_GT(in, 8000);
      EXPECT_GT(out, 8000);
    } else {
      EXPECT_LE(in, 1400);
      EXPECT_LE(out, 1400);
      EXPECT_GT(in, 1000);
    }
  }
}

TEST(CoreDataPath, TunnelPacketsGoOverUdpBesideTheSessionAndInTheSessionWhereUdpIsBlocked) {
  SKIP_WITHOUT_NAMESPACES();
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "UDP blocked" : "UDP open");
    NetLab lab;
    if (blocked) {
      // Nothing of the client's UDP reaches the node.
      int code = -1;
      lab.run(lab.internet, QStringLiteral("nft"),
              {"add table inet block; add chain inet block forward { type filter hook forward "
               "priority 0; }; add rule inet block forward ip saddr 192.0.2.2 meta l4proto udp "
               "drop"},
              &code);
      ASSERT_EQ(code, 0);
    }
    ASSERT_NO_FATAL_FAILURE(transfersBothWays(lab, QJsonObject(), 20000000));
    const auto [in, out] = datagramCounts(lab);
    if (blocked) {
      EXPECT_EQ(in, 0);
      EXPECT_EQ(out, 0);
    } else {
      // 20 MB each way is some 14,000 packets of the tunnel's MTU.
      EXPECT_GT(in, 14000);
      EXPECT_GT(out, 14000);
    }
  }
}

// New tunnel flows go to the session with the fewest open flows, and the node sends a flow's
// answers (its first MiB) back through the session its packets came in on, the rest through
// the session half way round: connections one after another all keep to one session both
// ways, a long download's two directions take two sessions, and long downloads at once
// share the sessions evenly.
TEST(CoreDataPath, TunnelConnectionsOneAfterAnotherKeepToOneSessionAndParallelOnesSpread) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  CoreDriver core(lab, QJsonObject{{"core.threads", 4}});
  core.connectTo();
  core.option("ForceRouting", "on");
  const auto carried = [&](int bytes, const QStringList& how) {
    core.send("on");
    EXPECT_EQ(core.property("state"), "tunnel connected");
    const std::size_t before = packetsPerSession(lab).size();
    const Fetch f =
        fetch(lab, QStringLiteral("http://203.0.113.10/pattern/%1").arg(bytes), how, 30);
    EXPECT_TRUE(f.error.isEmpty()) << f.error.toStdString();
    core.send("off");
    EXPECT_TRUE(packetSessionsClosed(lab));
    const auto all = packetsPerSession(lab);
    return std::vector<std::pair<qint64, qint64>>(all.begin() + qint64(before), all.end());
  };
  const auto oneByOne = carried(500000, {"--repeat", "8"});
  ASSERT_EQ(oneByOne.size(), 4u);
  // A 500 kB download is some 15 packets each way (of up to 64 KiB: offload packets). A few
  // packets of something else may take another session; no part of a download does.
  int busy = 0;
  for (const auto& [in, out] : oneByOne) {
    if (out > 50) {
      ++busy;
    } else {
      EXPECT_LT(in + out, 20) << in << " in, " << out << " out";
    }
  }
  EXPECT_EQ(busy, 1) << "eight downloads one after another";
  const auto longOne = carried(20000000, {});
  ASSERT_EQ(longOne.size(), 4u);
  std::size_t mostIn = 0, mostOut = 0;
  for (std::size_t i = 1; i < longOne.size(); ++i) {
    if (longOne[i].first > longOne[mostIn].first) mostIn = i;
    if (longOne[i].second > longOne[mostOut].second) mostOut = i;
  }
  EXPECT_NE(mostIn, mostOut) << "one long download: its packets from the client and most of "
                                "its answers";
  const auto together = carried(8000000, {"--parallel", "4"});
  ASSERT_EQ(together.size(), 4u);
  qint64 answers = 0;
  for (const auto& [in, out] : together) answers += out;
  // Each session carries the first MiB of one download and the rest of another: a quarter
  // of the answers each, where by hash two of the four would often share a session.
  for (const auto& [in, out] : together)
    EXPECT_GT(out, answers / 8) << "four downloads at once: " << out << " of " << answers;
}

TEST(CoreDataPath, ALostNodeSessionEndsOnlyItsOwnStreams) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  CoreDriver core(lab);
  core.connectTo();
  // Slow enough that the transfers are still running when one session goes.
  core.option("LinkdownLimit", "3000");
  core.send("proxyon");
  ASSERT_EQ(core.settledState("proxy connected"), "proxy connected");
  const QString url = QStringLiteral("http://203.0.113.10/pattern/6000000");
  const Fetch direct = fetch(lab, url, {"--parallel", "8", "--sha256"});
  ASSERT_EQ(direct.each.size(), 8u);

  QProcess transfers;
  transfers.start(QStringLiteral("ip"),
                  QStringList{"netns", "exec", lab.client, PLENVIK_NETLAB, "fetch", url,
                              "--timeout", "30", "--parallel", "8", "--sha256"} +
                      socks);
  ASSERT_TRUE(transfers.waitForStarted());
  // One session that carries data is cut (both ends see a reset).
  QString victim;
  QDeadlineTimer deadline(10000);
  while (victim.isEmpty() && !deadline.hasExpired()) {
    for (const auto& [port, received] : nodeSessions(lab))
      if (received > 1000000) victim = port;
    if (victim.isEmpty()) QThread::msleep(20);
  }
  ASSERT_FALSE(victim.isEmpty()) << "no session carried data";
  lab.run(lab.client, QStringLiteral("ss"),
          {"-K", "-tn", "dst", kNodeSeen, "sport", "=", ":" + victim});
  ASSERT_TRUE(transfers.waitForFinished(60000));
  const Fetch through = parseFetch(transfers.readAllStandardOutput());
  ASSERT_EQ(through.each.size(), 8u);
  int lost = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!through.each[i].error.isEmpty()) {
      ++lost;
      EXPECT_TRUE(isReset(through.each[i].error)) << through.each[i].error.toStdString();
      continue;
    }
    EXPECT_EQ(through.each[i].sha256, direct.each[i].sha256) << "stream " << i;
  }
  EXPECT_GE(lost, 1) << "the cut session carried none of the streams";
  EXPECT_LT(lost, 8) << "the other sessions' streams ended too";
  // The link opens the session again and new streams go through.
  EXPECT_EQ(core.settledState("proxy connected"), "proxy connected");
  const Fetch after = fetch(lab, QStringLiteral("http://white.test/whoami"), socks);
  EXPECT_EQ(after.body, QString::fromLatin1(kNodeSeen)) << after.error.toStdString();
  core.send("proxyoff");
}

TEST(CoreDataPath, AReaderThatStopsNeverMakesTheCoreBufferBeyondTheWindowLimit) {
  SKIP_WITHOUT_NAMESPACES();
  NetLab lab;
  constexpr qint64 kLimit = 2 * 1024 * 1024;
  CoreDriver core(lab, QJsonObject{{"node.maxStreamWindow", kLimit}});
  core.connectTo();
  core.send("proxyon");
  ASSERT_EQ(core.settledState("proxy connected"), "proxy connected");
  // Warm up: the sessions' buffers exist before the baseline.
  EXPECT_EQ(fetch(lab, QStringLiteral("http://203.0.113.10/bytes/50000000"), socks).bytes,
            50000000);
  const qint64 before = core.residentKiB();

  // A download of 1 GB whose reader stops after 100 kB and holds the connection open.
  QProcess reader;
  reader.start(QStringLiteral("ip"), QStringList{"netns", "exec", lab.client, PLENVIK_NETLAB,
                                                 "fetch", "http://203.0.113.10/bytes/1000000000",
                                                 "--timeout", "30", "--stall-after", "100000"} +
                                         socks);
  ASSERT_TRUE(reader.waitForStarted());
  QByteArray said;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        said += reader.readAllStandardOutput();
        return said.contains("stalled");
      },
      10000))
      << said.toStdString();
  // Until the core's memory holds still for a second (everything that can be buffered is).
  qint64 last = core.residentKiB();
  QDeadlineTimer steady(1000);
  QDeadlineTimer deadline(20000);
  while (!steady.hasExpired() && !deadline.hasExpired()) {
    QThread::msleep(50);
    const qint64 now = core.residentKiB();
    if (std::abs(now - last) > 128) steady.setRemainingTime(1000);
    last = now;
  }
  EXPECT_FALSE(deadline.hasExpired()) << "the core's memory kept changing";
  // The stream's window (and a block) at most, beside what the allocator keeps.
  EXPECT_LT((last - before) * 1024, kLimit + 4 * 1024 * 1024)
      << "grew by " << (last - before) << " KiB";
  reader.closeWriteChannel();
  EXPECT_TRUE(reader.waitForFinished(10000));
  core.send("proxyoff");
}
