#pragma once
// The node probes' network: every probe's TCP connection and TLS session runs on the probes'
// own worker threads (one per core, up to eight; each connection's steps in order on a strand of
// its own), so that two hundred handshakes at once never pause the window. The TLS context with its
// certificate store is built once per set of trusted roots (the default TLS configuration's CA
// certificates; the system's store when that list is empty) and shared by every probe. Each step's
// outcome comes back to the GUI thread as a value; a step answered after its link is gone is
// dropped without touching anything.
//
// The transport is a locator service (service<ProbeTransport>()); a link keeps the worker
// alive, so a reset of the locator while probes run ends nothing under them.

#include "app/core/clock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;

// One probe connection as the GUI thread sees it. Each step waits at most its limit of the
// application clock and throws ProbeError on failure or time-out.
class ProbeLink : public QObject {
 public:
  struct Worker;
  struct Connection;
  struct Mailbox;
  struct Trust;
  // What one step ended with, handed over from the worker.
  struct Outcome {
    quint64 step = 0;
    bool ok = false;
    QString error;
    bool addressInUse = false;
    QByteArray answer;
  };

  ProbeLink(std::shared_ptr<Worker> worker, std::shared_ptr<const Trust> trust);
  ~ProbeLink() override;

  QCoro::Task<> connectTo(QString address, quint16 port, Milliseconds limit);
  // The handshake with `serverName` as the name to verify (and to send, unless it is an
  // address); the peer must chain to the trusted roots.
  QCoro::Task<> startTls(QString serverName, Milliseconds limit);
  // Sends the request and reads the answer until the peer closes; more than `cap` bytes fail.
  QCoro::Task<QByteArray> exchange(QByteArray request, Milliseconds limit, qsizetype cap);
  // Ends the connection; a step under way is dropped.
  void close();

 private:
  QCoro::Task<Outcome> outcomeOf(quint64 step, Milliseconds limit, QString timeoutText);
  void take(Outcome outcome);

  std::shared_ptr<Worker> worker_;
  std::shared_ptr<const Trust> trust_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Mailbox> mailbox_;
  quint64 lastStep_ = 0;
  quint64 waitingStep_ = 0;
  AsyncEvent* waiting_ = nullptr;
  std::optional<Outcome> arrived_;
  bool closed_ = false;
};

class ProbeTransport {
 public:
  ProbeTransport();
  ~ProbeTransport();
  ProbeTransport(const ProbeTransport&) = delete;
  ProbeTransport& operator=(const ProbeTransport&) = delete;

  // A new connection over the current trusted roots.
  std::unique_ptr<ProbeLink> open();

  // How many TLS contexts the worker has built (one per set of trusted roots).
  int contextsBuilt() const;

 private:
  std::shared_ptr<ProbeLink::Worker> worker_;
  QList<QSslCertificate> roots_;
  std::shared_ptr<const ProbeLink::Trust> trust_;
  quint64 trustSerial_ = 0;
};

}  // namespace app
