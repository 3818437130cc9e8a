#pragma once
// The STUN client: one Binding Request (RFC 5389, no authentication) per attempt, at most two
// attempts per server, each with its own UDP socket and transaction id. A probe asks one
// server for the address from which it sees our datagrams (the mapped address). Error
// responses, foreign transaction ids and answers without XOR-MAPPED-ADDRESS are ignored; the
// attempt then ends by its timer. Timers run on app::clock().

#include "app/core/clock.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorotask.h>

namespace app {

inline constexpr quint32 kStunMagicCookie = 0x2112A442;
inline constexpr int kStunDefaultPort = 3478;

// The 20 bytes of a Binding Request with the given 12-byte transaction id.
QByteArray stunBindingRequest(const QByteArray& transactionId);

// One configured server entry: `host`, `host:port`, `[IPv6]` or `[IPv6]:port`. A bare IPv6
// literal (two or more colons, no brackets) is a host without a port.
struct StunServerEntry {
  int port = kStunDefaultPort;
  QString host;
  bool operator==(const StunServerEntry&) const = default;
};
StunServerEntry parseStunServer(const QString& entry);

// The mapped address and port of a Binding Success Response for this transaction, or nothing
// for any datagram that is not one.
std::optional<std::pair<QHostAddress, quint16>> parseStunBindingResponse(
    const QByteArray& datagram, const QByteArray& transactionId);

struct StunResult {
  QHostAddress address;
  // Dotted decimal for IPv4, the compressed form for IPv6.
  QString text() const { return address.toString(); }
};

// A failed probe or attempt. `timedOut` with the waited duration for a time-out.
class StunError : public std::runtime_error {
 public:
  explicit StunError(const QString& message, bool timedOut = false,
                     Milliseconds waited = Milliseconds(0))
      : std::runtime_error(message.toStdString()), timedOut(timedOut), waited(waited) {}
  bool timedOut;
  Milliseconds waited;
};

// A uniform draw from 0 to bound - 1. The default is the platform's secure generator, shared
// by the whole process.
using StunRandom = std::function<quint32(quint32 bound)>;
StunRandom secureStunRandom();

class StunProbe : public QObject {
  Q_OBJECT
 public:
  static constexpr Milliseconds kLookupLimit{5000};

  StunProbe(QString host, int port, bool preferIpv6, StunRandom random = secureStunRandom());

  // Resolves the host once, then attempt 0 and, after its failure and a pause, attempt 1.
  // Throws StunError.
  QCoro::Task<StunResult> run();
  // One request and its wait (n is 0 or 1); a failure of attempt 0 goes on with attempt 1.
  QCoro::Task<StunResult> attempt(QHostAddress address, int n);

  // The mapped address and port of a Binding Success Response for this transaction, or
  // nothing for any datagram that is not one.
  static std::optional<std::pair<QHostAddress, quint16>> parseResponse(
      const QByteArray& datagram, const QByteArray& transactionId);

  // min(700 x 2^n, 5000) ms plus 0..149 ms.
  Milliseconds retransmitTimeout(int n) const;
  // 200 x 2^n ms plus 0..199 ms.
  Milliseconds retryBackoff(int n) const;

  // The address asked from a resolved list: the first of the preferred family, else the first.
  static std::optional<QHostAddress> pickAddress(const QList<QHostAddress>& addresses,
                                                 bool preferIpv6);

  const QString& host() const { return host_; }
  int port() const { return port_; }

 private:
  QByteArray newTransactionId() const;

  QString host_;
  int port_;
  bool preferIpv6_;
  StunRandom random_;
};

}  // namespace app
