#pragma once
// The state of the QR display page (route "qrLoginDisplay"): a signed-in device shows an account
// QR, polls its status as the issuer, and when a device has scanned it asks the user whether
// that device may sign in; an approval ends in the success view, a rejection (or a dismissed
// dialog, or a failed answer) goes back to polling the same code.
//
// One status poll at a time; polling ends when the code's lifetime is over even if the server
// never says "expired". Every refresh raises the generation, so the answers of an earlier one
// change nothing.

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class QrLoginDisplayPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool expired READ expired NOTIFY changed)
  Q_PROPERTY(bool approved READ approved NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString qrImage READ qrImage NOTIFY changed)

 public:
  explicit QrLoginDisplayPageState(QObject* parent = nullptr);
  ~QrLoginDisplayPageState() override;

  bool loading() const { return loading_; }
  bool expired() const { return expired_; }
  bool approved() const { return approved_; }
  bool busy() const { return busy_; }
  const QString& qrToken() const { return qrToken_; }
  QString qrImage() const;
  int generation() const { return generation_; }

  // Asks for a new code (at the start, from the veil and from "qr_expired_refresh").
  Q_INVOKABLE void refresh();
  // One tick of the status poll.
  void pollOnce();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> generate(int generation);
  QCoro::Task<> poll(int generation, QString token);
  QCoro::Task<> approve(Json device, int generation);
  void startPolling();
  void stopPolling();
  void markExpired(int generation);

  QString qrToken_;
  bool loading_ = false;
  bool expired_ = false;
  bool approved_ = false;
  bool busy_ = false;
  bool pollRunning_ = false;
  int generation_ = 0;
  QPointer<ClockTimer> pollTimer_;
  QPointer<ClockTimer> expiryTimer_;
};

}  // namespace app
