/*
 * Decides by one newline-ended JSON exchange whether this process is the first. claim tries
 * handOver as a client; when that fails it clears the socket path and becomes the server, whose
 * callbacks turn requests into the activated signal. Both ends check that the other runs as the
 * same user before a request is written or read.
 */
#include "single_instance.h"

#include "local_sockets.h"

#include "platform/config/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

constexpr int kMaxRequest = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultSocketPath() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Without a runtime folder the user id keeps users apart, such as /tmp/plenvik-1000 for uid
  // 1000.
  if (runtime.isEmpty())
    runtime = QDir::tempPath() + QStringLiteral("/plenvik-") + QString::number(::getuid());
  return platform::Settings::instance().text(
      QStringLiteral("host.instance_socket"),
      runtime + QStringLiteral("/com.plenvik424.mac/instance.sock"));
}

// Uses blocking waits, since main calls claim before the event loop runs; the 5000 ms limit holds
// for each wait, not for the whole answer. Any failure returns false, which claim takes as no
// first instance.
bool SingleInstance::handOver(const QString& link) {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(2000)) return false;
  if (!peerIsSameUser(socket.socketDescriptor())) return false;
  // Compact JSON escapes line breaks inside the link, so the added newline is the only one and
  // ends the request.
  const QByteArray request =
      QJsonDocument(QJsonObject{{QStringLiteral("link"), link}}).toJson(QJsonDocument::Compact) +
      '\n';
  socket.write(request);
  if (!socket.waitForBytesWritten(2000)) return false;
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(5000)) return false;
  return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::claim(const QString& link) {
  if (handOver(link)) return false;
  makeSocketFolder(QFileInfo(socketPath_).absolutePath());
  QLocalServer::removeServer(socketPath_);  // nobody answered: a stale socket
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) return true;  // run alone, without hand-overs
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (!peerIsSameUser(peer->socketDescriptor())) {
        peer->abort();
        continue;
      }
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (!peer->canReadLine()) {
          // An incomplete line waits for the next readyRead, until more than 65536 bytes have
          // piled up.
          if (peer->bytesAvailable() > kMaxRequest) peer->abort();
          return;
        }
        const QJsonObject request = QJsonDocument::fromJson(peer->readLine(kMaxRequest)).object();
        // Answered before the signal, so the other launch need not wait for the slots.
        peer->write("ok\n");
        peer->flush();
        peer->disconnectFromServer();
        // A handed-over link counts only when it is the application's own.
        const QString link = request.value(QStringLiteral("link")).toString();
        Q_EMIT activated(isApplicationLink(link) ? link : QString());
      });
    }
  });
  return true;
}

}  // namespace host
