#pragma once
// The DNS latency test of the about page: five attempts one after the other, each one UDP
// query to a public resolver from this machine (outside the tunnel logic), and the number of
// answered attempts with the fastest, slowest and average answer time. The resolver, the name
// asked for and the port are settings (diagnostics_settings.h); waits run on app::clock().

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The standard query (RFC 1035) of the test: id 6507, recursion desired, one question of type
// A, class IN, for the name (length-prefixed labels and the root label). For a name of two
// labels of 5 and 3 characters it is 27 bytes.
QByteArray dnsLatencyQuery(const QString& name);

// One attempt: a UDP socket on any local IPv4 address, the query to `resolver` at `port`; the
// first datagram from that address and port ends it with the elapsed whole milliseconds.
// None after `limit` without such an answer, or when the socket cannot be opened or the
// query not sent.
QCoro::Task<std::optional<double>> probeDnsLatency(QHostAddress resolver, quint16 port,
                                                   QByteArray query,
                                                   Milliseconds limit = Milliseconds(3000));

// The statistics of a run: the answered times (unanswered attempts left out).
struct DnsLatencyStats {
  int answered = 0;
  double fastest = 0, slowest = 0, average = 0;
};
std::optional<DnsLatencyStats> dnsLatencyStats(const QList<std::optional<double>>& times);

class DnsLatencyTestState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  Q_PROPERTY(bool resultsReady READ resultsReady NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(QString successfulText READ successfulText NOTIFY changed)
  Q_PROPERTY(QString fastestText READ fastestText NOTIFY changed)
  Q_PROPERTY(QString slowestText READ slowestText NOTIFY changed)
  Q_PROPERTY(QString averageText READ averageText NOTIFY changed)
  Q_PROPERTY(bool largeScreen READ largeScreen CONSTANT)
 public:
  static constexpr int kAttempts = 5;
  static constexpr Milliseconds kPause{1000};

  explicit DnsLatencyTestState(QObject* parent = nullptr);
  ~DnsLatencyTestState() override;

  QString statusKey() const { return statusKey_; }
  bool resultsReady() const { return resultsReady_; }
  bool running() const { return running_; }
  QString successfulText() const { return QString::number(stats_.answered); }
  QString fastestText() const { return QString::number(stats_.fastest, 'f', 2); }
  QString slowestText() const { return QString::number(stats_.slowest, 'f', 2); }
  QString averageText() const { return QString::number(stats_.average, 'f', 2); }
  const QByteArray& query() const { return query_; }
  bool largeScreen() const;

  // The button: the whole test; a press while a run is in progress is ignored, so that two
  // runs never fill one list of answer times.
  Q_INVOKABLE void start();
  QCoro::Task<> run();
  // Shows the table of these answer times, as a finished run would (views' tests).
  void setResultsForTests(const QList<std::optional<double>>& times);

 Q_SIGNALS:
  void changed();

 private:
  QString statusKey_ = QStringLiteral("dns_fast_test_msg");
  bool resultsReady_ = false;
  bool running_ = false;
  DnsLatencyStats stats_;
  QList<std::optional<double>> times_;
  QByteArray query_;
};

}  // namespace app
