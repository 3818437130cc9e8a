#pragma once
// The payment pending page (route "paymentPending"): how to pay with the order's method (a
// waiting ring, the QR code of the pay address, or a USDT amount and address), the time left
// until the order's deadline, and the order's state asked of the backend every five seconds
// until it is paid ("enable"), refused or timed out ("disable", "timeout") or the deadline
// passes; then the payment result page takes its place. For a plan upgrade it shows the current
// and the new plan and a control that cancels the upgrade.
//
// One order query runs at a time: the next starts at the first tick five seconds after the
// last began and after it answered. The deadline is kept on the monotonic clock from the page's
// opening (the order's "expire" minutes, 5 without), so a change of the wall clock moves
// nothing. Answers that arrive after the page stopped polling, or was closed, do nothing.

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/models/access.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// millionths of a USDT as a decimal number: 12.5, and a whole amount with one place: 10.0.
QString usdtAmountText(qint64 millionths);
// A duration as H:MM:SS (hours not padded); negative durations as 0:00:00.
QString countdownText(Milliseconds remaining);

class PaymentPendingPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  // Route arguments, as the route table reads them.
  Q_PROPERTY(QVariantMap payment MEMBER payment_ NOTIFY changed)
  Q_PROPERTY(QString fromOid MEMBER fromOid_ NOTIFY changed)
  Q_PROPERTY(QVariant currentOrder READ currentOrder WRITE setCurrentOrder NOTIFY changed)
  Q_PROPERTY(QVariant upgradeOrder READ upgradeOrder WRITE setUpgradeOrder NOTIFY changed)
  Q_PROPERTY(QString oid MEMBER oid_ NOTIFY changed)
  Q_PROPERTY(QString payurl MEMBER payurl_ NOTIFY changed)
  Q_PROPERTY(bool qrMode MEMBER qrMode_ NOTIFY changed)
  Q_PROPERTY(QString method MEMBER method_ NOTIFY changed)
  Q_PROPERTY(double amount READ amountValue WRITE setAmount NOTIFY changed)
  Q_PROPERTY(QVariant expire READ expireArgument WRITE setExpireArgument NOTIFY changed)
  // What the view shows.
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // {"text", "html", "startAligned"} of "alert", "headnote", "desc" and "footnote".
  Q_PROPERTY(QVariantMap instructions READ instructions NOTIFY changed)
  Q_PROPERTY(bool showCountdown READ showCountdown NOTIFY changed)
  Q_PROPERTY(QString countdown READ countdown NOTIFY ticked)
  Q_PROPERTY(QString usdtAmount READ usdtAmount NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  Q_PROPERTY(QString watermark READ watermark NOTIFY changed)
  Q_PROPERTY(bool inquiryShown READ inquiryShown NOTIFY changed)
  // {"shown", "current", "upgrade" (lines; empty without)}.
  Q_PROPERTY(QVariantMap planBlock READ planBlock NOTIFY changed)

 public:
  static constexpr Milliseconds kPollInterval{5000};
  static constexpr qint64 kDefaultExpireMinutes = 5;

  explicit PaymentPendingPageState(QObject* parent = nullptr);
  ~PaymentPendingPageState() override;

  QObject* view() const { return view_; }
  void setView(QObject* view);
  QVariant currentOrder() const;
  void setCurrentOrder(const QVariant& order);
  QVariant upgradeOrder() const;
  void setUpgradeOrder(const QVariant& order);
  double amountValue() const { return double(amount_); }
  void setAmount(double amount) {
    amount_ = qint64(amount);
    Q_EMIT changed();
  }
  QVariant expireArgument() const;
  void setExpireArgument(const QVariant& expire);

  QString orderId() const;
  QString kind() const { return qrMode_ ? QStringLiteral("qr_code") : QStringLiteral("pending"); }
  QString title() const;
  QVariantMap instructions() const;
  bool showCountdown() const { return expire_.has_value(); }
  Milliseconds remaining() const;
  QString countdown() const { return countdownText(remaining()); }
  QString usdtAmount() const;
  QString address() const { return payurl_; }
  QString qrSource() const;
  QString watermark() const;
  QString inquiryLink() const { return inquiryLink_; }
  bool inquiryShown() const { return inquiryOpenable_; }
  QVariantMap planBlock() const;
  bool polling() const { return timer_ && timer_->isActive(); }
  bool queryInFlight() const { return queryInFlight_; }

  Q_INVOKABLE void copyAddress();
  Q_INVOKABLE void openInquiry();
  Q_INVOKABLE void cancelUpgrade();
  void tick();

 Q_SIGNALS:
  void changed();
  void ticked();

 protected:
  void init() override;

 private:
  QCoro::Task<> query(quint64 generation);
  void handleOrderState(const std::optional<Access>& order);
  void stop();
  void showResult(QVariantMap arguments);
  QCoro::Task<> runCancelUpgrade();
  QString planLine(const Access& order) const;

  QPointer<QObject> view_;
  QVariantMap payment_;
  QString fromOid_, oid_, payurl_, method_;
  bool qrMode_ = false;
  qint64 amount_ = 0;
  std::optional<qint64> expire_;
  std::optional<Access> currentOrder_, upgradeOrder_;

  qint64 deadlineMono_ = 0;   // ms on the monotonic clock
  qint64 lastQueryMono_ = 0;  // when the last query began (the opening at first)
  bool queryInFlight_ = false;
  quint64 generation_ = 1;  // a stop ends the generation: late answers of it are dropped
  QString inquiryLink_;
  bool inquiryOpenable_ = false;
  QPointer<ClockTimer> timer_;
};

// The payment result page (route "paymentStatus"): whether the payment arrived ("success"),
// is still pending ("pending") or was not received (no status), the payment inquiry link while
// it did not succeed, and the way on to the user's plans or account.
class PaymentResultPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(QString status MEMBER status_ NOTIFY changed)
  Q_PROPERTY(QString link MEMBER link_ NOTIFY changed)
  Q_PROPERTY(QVariant success MEMBER success_ NOTIFY changed)
  Q_PROPERTY(bool successful READ successful NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(bool inquiryShown READ inquiryShown NOTIFY changed)

 public:
  explicit PaymentResultPageState(QObject* parent = nullptr);

  QObject* view() const { return view_; }
  void setView(QObject* view);
  bool successful() const;
  QString title() const;
  QString message() const;
  QString description() const;
  bool inquiryShown() const { return !successful() && linkOpenable_; }

  Q_INVOKABLE void openAccount();
  Q_INVOKABLE void openInquiry();
  Q_INVOKABLE void goHome();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QString text(const QString& suffix) const;

  QPointer<QObject> view_;
  QString status_ = QStringLiteral("not_receive");
  QString link_;
  QVariant success_;
  bool linkOpenable_ = false;
};

}  // namespace app
