#pragma once
// The hub's side of a carried HTTP request: an envelope with "method" and "headers" is sent on
// to its "domain" and the answer comes back in the hub form ("status", "headers", "data"; "ok"
// "fail" and a "reason" when the request could not be forwarded). Only loopback domains are
// reached, so the development hub is no proxy to anywhere else.

#include "json.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>

#include <functional>

namespace devstack {

class HubForwarder : public QObject {
  Q_OBJECT
 public:
  HubForwarder(QList<QSslCertificate> trusted, QObject* parent = nullptr);

  // `done` runs with the hub answer unless `context` is gone by then.
  void forward(const Json& envelope, QObject* context, std::function<void(Json)> done);

 private:
  QNetworkAccessManager nam_;
  QList<QSslCertificate> trusted_;
};

}  // namespace devstack
