#pragma once
// One stand-in host on its own loopback address: HTTPS, HTTP and (for API hosts) the
// socket-message transport, each on its own port, with the faults that tests switch on.

#include "json.h"
#include "router.h"
#include "state.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <array>
#include <functional>
#include <vector>

class QTcpServer;
class QSslServer;
class QTcpSocket;

namespace devstack {

class HubForwarder;

// What a host does to the next requests instead of answering them normally.
struct HostFault {
  QString kind = QStringLiteral("none");  // none, status, garbage, binary, empty, reset
  int status = 503;                       // for "status"
  Json body;                              // "status": the body (null: a short HTML page);
                                          // "garbage": the text sent (null: an answer cut off)
  int times = -1;                         // how many requests; -1 until cleared
};

struct HostSpec {
  QString name;
  QString role;     // "hub", "channel", "needle" (published on needle pages only), "pages" or "web"
  QString channel;  // for "channel"
  QString service;  // for "web": the outside service it stands in for
  QHostAddress address;
  quint16 httpsPort = 0;
  quint16 httpPort = 0;
  quint16 tcpPort = 0;
};

class BackendHost : public QObject {
  Q_OBJECT
 public:
  BackendHost(HostSpec spec, const Router* router, BackendState* state, QSslConfiguration tls,
              HubForwarder* forwarder, QObject* parent = nullptr);
  ~BackendHost() override;

  bool start(QString* error);

  const HostSpec& spec() const { return spec_; }
  const QString& name() const { return spec_.name; }
  bool servesSocketMessages() const {
    return spec_.role != QLatin1String("pages") && spec_.role != QLatin1String("web");
  }

  QString httpsUrl() const;
  QString httpUrl() const;
  QString tcpUrl() const;  // empty for the pages host

  // A host that is down listens on none of its ports and drops requests in flight.
  bool isDown() const { return down_; }
  bool setDown(bool down, QString* error = nullptr);
  int delayMs() const { return delayMs_; }
  void setDelayMs(int ms) { delayMs_ = ms < 0 ? 0 : ms; }
  void setFault(HostFault fault) { fault_ = std::move(fault); }
  void clearFaults();
  // The fault that applies to the request that just arrived (counts it down).
  HostFault takeFault();

  Json describe() const;

  const Router* router() const { return router_; }
  BackendState* state() const { return state_; }
  HubForwarder* forwarder() const { return forwarder_; }

  // Sends `bytes` on the socket after the host's delay (and `extraDelayMs`), unless the host
  // went down meanwhile; `then` runs after the write (to close the connection).
  void sendLater(QTcpSocket* socket, QByteArray bytes, std::function<void(QTcpSocket*)> then,
                 int extraDelayMs = 0);

 private:
  // The host's servers with their ports (0 until the first listen) and what each serves.
  struct Listener {
    QTcpServer* server;
    quint16* port;
    const char* what;
  };
  std::array<Listener, 3> listeners();
  bool listenAll(QString* error);
  void holdPorts();
  void releasePorts();

  HostSpec spec_;
  const Router* router_;
  BackendState* state_;
  QSslConfiguration tls_;
  HubForwarder* forwarder_;
  QSslServer* tlsServer_ = nullptr;
  QTcpServer* plainServer_ = nullptr;
  QTcpServer* socketServer_ = nullptr;
  QObject* httpFront_ = nullptr;
  bool down_ = false;
  std::vector<int> heldPorts_;  // sockets bound to the ports while the host is down
  int delayMs_ = 0;
  HostFault fault_;
};

}  // namespace devstack
