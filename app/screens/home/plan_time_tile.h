#pragma once
// The plan-time tile of the home screen's status row: the plan time left (days, or H:MM:SS
// counted down each second on the last day) or, after a tap, the data left; red when used up.
// It asks the connection to disconnect when time or data is used up and prompts once per order
// when the plan time has run out.

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace app {

// "3:04:05": hours not padded, minutes and seconds two digits, the fraction dropped.
QString formatHms(std::chrono::milliseconds duration);

class PlanTimeTileState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
  Q_PROPERTY(QString dataText READ dataText NOTIFY changed)
  Q_PROPERTY(bool timeExpired READ timeExpired NOTIFY changed)
  Q_PROPERTY(bool dataExhausted READ dataExhausted NOTIFY changed)
  Q_PROPERTY(bool showData READ showData NOTIFY changed)
 public:
  explicit PlanTimeTileState(QObject* parent = nullptr);
  ~PlanTimeTileState() override;

  QString timeText() const { return timeText_; }
  QString dataText() const { return dataText_; }
  bool timeExpired() const { return timeExpired_; }
  bool dataExhausted() const { return dataExhausted_; }
  bool showData() const { return showData_; }
  bool tickerRunning() const;
  bool promptInProgress() const { return promptInProgress_; }
  // How many expiry prompts were decided on (shown or skipped for an order already prompted).
  int promptDecisions() const { return promptDecisions_; }

  void refresh();
  void tick();
  void markTimeExpired();
  // A tap toggles between time and data.
  Q_INVOKABLE void toggle();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void requestDisconnect();
  void stopTicker();
  QCoro::Task<> prompt(QString orderId, bool signedIn);

  std::chrono::milliseconds remaining_{0};
  QString timeText_ = QStringLiteral("0:00:00");
  QString dataText_;
  bool timeExpired_ = false;
  bool dataExhausted_ = false;
  bool showData_ = false;
  bool promptInProgress_ = false;
  int promptDecisions_ = 0;
  ClockTimer* ticker_ = nullptr;
};

}  // namespace app
