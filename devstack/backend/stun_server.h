#pragma once
// A STUN server on UDP (RFC 5389, the Binding method without authentication). A Binding
// Request (type 0x0001 with the magic cookie) is answered with a Binding Success Response
// (0x0101) that carries SOFTWARE, XOR-MAPPED-ADDRESS and MAPPED-ADDRESS: the stack's public
// address for the request's family (the sender's own address when none is set) and the
// sender's port. Anything else is ignored. Tests switch the server to answer otherwise:
//
//   "answer"      the success response above (the normal behaviour)
//   "error"       a Binding Error Response (0x0111) with ERROR-CODE (default 400 "Bad Request")
//   "foreign_id"  a success response carrying another transaction id
//   "no_xor"      a success response with MAPPED-ADDRESS only
//   "silent"      no answer at all
//
// each for `times` requests (-1: until changed), after `delay_ms`.

#include "json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class QUdpSocket;

namespace devstack {

struct StunBehaviour {
  QString mode = QStringLiteral("answer");
  int errorCode = 400;
  int times = -1;
  int delayMs = 0;
};

class StunServer : public QObject {
  Q_OBJECT
 public:
  // `publicAddress` gives the address to report for a sender of the given family (empty: the
  // sender's own address).
  StunServer(QString name, QHostAddress address, quint16 port,
             std::function<QString(QAbstractSocket::NetworkLayerProtocol)> publicAddress,
             QObject* parent = nullptr);

  bool start(QString* error);
  const QString& name() const { return name_; }
  // The server as a configuration entry: "127.0.0.71:40001", "[::1]:40002".
  QString entry() const;
  quint16 port() const { return port_; }

  static bool knownMode(const QString& mode);
  void setBehaviour(StunBehaviour behaviour) { behaviour_ = std::move(behaviour); }
  void reset();
  Json describe() const;

  // The answer to one datagram from `from`:`fromPort` (empty: none), by the current behaviour;
  // counts the behaviour's `times` down.
  QByteArray answer(const QByteArray& datagram, const QHostAddress& from, quint16 fromPort);

 private:
  void onReadyRead();

  QString name_;
  QHostAddress address_;
  quint16 port_;
  std::function<QString(QAbstractSocket::NetworkLayerProtocol)> publicAddress_;
  QUdpSocket* socket_ = nullptr;
  StunBehaviour behaviour_;
  qint64 requests_ = 0;
  Json recent_ =
      Json::array();  // the last requests: sender, transaction id, how they were answered
};

}  // namespace devstack
