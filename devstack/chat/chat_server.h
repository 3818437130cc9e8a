#pragma once
// The chat service on loopback: each deployment (production, test) on its own address with
// HTTPS (when a certificate is given) and HTTP, and the test controls on their own address.
//
// Settings (one JSON object; chat.json holds the defaults of "client_id" and "script"):
//   {"services": {"production": {"address", "https_port", "http_port"}, "test": {...}},
//    "control": {"address", "port"}, "client_id": text, "script": {...},
//    "tls": {"certificate": PEM, "key": PEM}}

#include "chat_service.h"
#include "json.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QObject>

#include <memory>
#include <vector>

class QSslServer;
class QTcpServer;

namespace devstack::chat {

class ChatServer : public QObject {
  Q_OBJECT
 public:
  explicit ChatServer(Json settings, QObject* parent = nullptr);
  ~ChatServer() override;

  bool start(QString* error);
  // {"production": {"https", "http"}, "test": {...}, "control"}: the URLs that listen.
  Json describe() const;
  ChatService& service() { return *service_; }

 private:
  struct Listener;
  bool listen(Listener& l, QString* error);

  Json settings_;
  std::unique_ptr<ChatService> service_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  QHttpServer control_;
  QString controlUrl_;
};

// The control routes (chat_control.cpp).
void addChatControls(QHttpServer& server, ChatService& service);

}  // namespace devstack::chat
