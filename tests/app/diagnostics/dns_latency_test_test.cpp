// The DNS latency test: the query's bytes, single attempts against a scripted resolver on
// loopback (answer times in virtual time, another sender, silence) and whole runs of the
// section's state.

#include "diagnostics_world.h"

#include "app/diagnostics/diagnostics_settings.h"
#include "app/diagnostics/dns_latency_test.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

using namespace diagnosticstest;
using app::Milliseconds;

namespace {

// A resolver on loopback: answers the n-th query after delays[n] ms of the application clock
// (a negative delay: no answer); with `foreignFirst`, another socket answers first at once.
class ScriptedResolver : public QObject {
 public:
  // Both sockets bind to port 0, so the system picks free ports and runs side by side do not
  // collide; port() tells a test where to send.
  explicit ScriptedResolver(QList<int> delays) : delays_(std::move(delays)) {
    socket_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    foreign_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    connect(&socket_, &QUdpSocket::readyRead, this, [this] {
      // Reads until the queue is empty, since one readyRead can stand for several waiting
      // datagrams.
      while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_.receiveDatagram();
        queries << d.data();
        // The query is already stored, so the first one has n = 0. With delays {23}, a second
        // query would find no entry and get -1, which is silence.
        const int n = int(queries.size()) - 1;
        const int delay = n < delays_.size() ? delays_[n] : -1;
        // Sent ahead of the delay check, so the other socket answers even a query the resolver
        // itself leaves unanswered.
        if (foreignFirst)
          foreign_.writeDatagram(QByteArray("x"), d.senderAddress(), d.senderPort());
        if (delay < 0) continue;
        const QHostAddress to = d.senderAddress();
        const quint16 port = quint16(d.senderPort());
        app::singleShot(Milliseconds(delay), this, [this, to, port] {
          socket_.writeDatagram(QByteArray("answer"), to, port);
        });
      }
    });
  }
  quint16 port() const { return socket_.localPort(); }
  QList<QByteArray> queries;
  bool foreignFirst = false;

 private:
  QList<int> delays_;
  QUdpSocket socket_;
  // Same address as the resolver but another port, so a probe that compared the address alone
  // would take its "x" for the answer.
  QUdpSocket foreign_;
};

class DnsLatencyTest : public DiagnosticsWorld {
 protected:
  // For runs of the section's state, which gets no address from the test; attempt() passes the
  // resolver's port directly and needs no settings.
  void useResolver(const ScriptedResolver& r) {
    auto& s = platform::Settings::instance();
    s.set(QStringLiteral("diagnostics.dns_test_resolver"), "127.0.0.1");
    s.set(QStringLiteral("diagnostics.dns_test_port"), qint64(r.port()));
  }
  // One attempt against the resolver, in virtual time.
  std::optional<double> attempt(ScriptedResolver& r) {
    // The outer optional says whether the probe has ended, the inner one whether it was answered.
    // It is shared so that the coroutine still has somewhere to write if the wait below gives up
    // first.
    auto out = std::make_shared<std::optional<std::optional<double>>>();
    auto run = [](std::shared_ptr<std::optional<std::optional<double>>> out, quint16 port,
                  QByteArray query) -> QCoro::Task<> {
      *out = co_await app::probeDnsLatency(QHostAddress(QHostAddress::LocalHost), port, query);
    };
    auto task = run(out, r.port(), app::dnsLatencyQuery(QStringLiteral("apple.com")));
    // 4000 ms lies beyond the probe's 3000 ms limit, so a silent resolver also ends within the
    // wait.
    EXPECT_TRUE(stepUntil([&] { return out->has_value(); }, Milliseconds(4000)));
    return out->value_or(std::nullopt);
  }
};

TEST_F(DnsLatencyTest, TheQueryIsTheTwentySevenBytesOfAStandardQuestion) {
  const QByteArray q = app::dnsLatencyQuery(platform::read(app::settings::kDnsTestName));
  const QByteArray expected = QByteArray::fromHex(
      "196b"                    // id 6507
      "0100"                    // standard query, recursion desired
      "0001000000000000"        // one question, no other records
      "056170706c6503636f6d00"  // 5 "apple" 3 "com" 0
      "0001"                    // type A
      "0001");                  // class IN
  // 12 bytes of header, 11 of name and 4 of type and class make 27; "example.org" takes 13 for the
  // name and so gives 29.
  EXPECT_EQ(q.size(), 27);
  EXPECT_EQ(q.toHex(), expected.toHex());
  // Another name keeps the layout; the question's length follows the name.
  EXPECT_EQ(app::dnsLatencyQuery(QStringLiteral("example.org")).size(), 29);
}

TEST_F(DnsLatencyTest, AnAttemptEndsWithTheResolversAnswerOnlyOrAfterThreeSeconds) {
  {
    SCOPED_TRACE("an answer after 23 ms");
    ScriptedResolver r({23});
    EXPECT_EQ(attempt(r), std::optional<double>(23));
    ASSERT_EQ(r.queries.size(), 1);
    EXPECT_EQ(r.queries[0].size(), 27);
  }
  {
    SCOPED_TRACE("another sender answers first: ignored");
    ScriptedResolver r({25});
    r.foreignFirst = true;
    // Taking the other sender's datagram would have given a time near 0 ms instead of 25.
    EXPECT_EQ(attempt(r), std::optional<double>(25));
  }
  {
    SCOPED_TRACE("silence");
    ScriptedResolver r({-1});
    const qint64 start = clock->monotonicMs();
    EXPECT_EQ(attempt(r), std::nullopt);
    // Exact because stepUntil checks the condition before it moves the clock on by the next
    // millisecond.
    EXPECT_EQ(clock->monotonicMs() - start, 3000);
  }
}

TEST_F(DnsLatencyTest, ARunShowsTheAnsweredAttemptsFastestSlowestAndAverage) {
  struct Case {
    const char* name;
    QList<int> delays;
    bool ready;
    const char* successful;
    const char* fastest;
    const char* slowest;
    const char* average;
  };
  // The average counts answered attempts: (20 + 30 + 25) / 3 = 25.00, where counting the two lost
  // ones as zero would give 15.00.
  for (const Case& c : std::vector<Case>{
           {"five answered", {20, 22, 25, 30, 23}, true, "5", "20.00", "30.00", "24.00"},
           {"three answered", {20, -1, 30, -1, 25}, true, "3", "20.00", "30.00", "25.00"},
           {"none answered", {-1, -1, -1, -1, -1}, false, "", "", "", ""}}) {
    SCOPED_TRACE(c.name);
    ScriptedResolver r(c.delays);
    useResolver(r);
    app::DnsLatencyTestState state;
    state.componentComplete();
    EXPECT_EQ(state.statusKey(), "dns_fast_test_msg");
    state.start();
    EXPECT_TRUE(state.running());
    EXPECT_EQ(state.statusKey(), "dns_fast_test_running_msg");
    // Puts the second press in the middle of the run, with the second query arrived and three
    // still to come.
    stepUntil([&] { return r.queries.size() == 2; }, Milliseconds(10000));
    state.start();  // a press during the run is ignored
    ASSERT_TRUE(stepUntil([&] { return !state.running(); }, Milliseconds(25000), Milliseconds(1)));
    EXPECT_EQ(r.queries.size(), 5) << "five attempts, no second run";
    EXPECT_EQ(state.resultsReady(), c.ready);
    if (c.ready) {
      EXPECT_EQ(state.successfulText(), c.successful);
      EXPECT_EQ(state.fastestText(), c.fastest);
      EXPECT_EQ(state.slowestText(), c.slowest);
      EXPECT_EQ(state.averageText(), c.average);
    } else {
      EXPECT_EQ(state.statusKey(), "dns_fast_test_timeout");
    }
  }
}

}  // namespace
