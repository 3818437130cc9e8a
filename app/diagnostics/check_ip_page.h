#pragma once
// The state of the check-IP page (route "checkIp"): one address check at a time (direct while
// the tunnel is down, through the tunnel while it is up), started by the page's first build and
// again whenever the tunnel state changes, each followed by a target run; target runs may
// overlap, and only the latest run's results are shown. Results that arrive after the page
// went are dropped; running lookups are not cancelled.

#include "check_ip.h"

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QMap>
#include <QPointer>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class TunnelConnectionService;

// The Chinese names of the four domestic built-in targets for a language starting with "zh";
// every other name as it is.
QString targetDisplayName(const QString& name, const QString& language);

class CheckIpPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool tunnelUp READ tunnelUp NOTIFY changed)
  Q_PROPERTY(QString ipv4 READ ipv4 NOTIFY changed)
  Q_PROPERTY(bool ipv4Revealed READ ipv4Revealed NOTIFY changed)
  Q_PROPERTY(bool ipv4IsServer READ ipv4IsServer NOTIFY changed)
  Q_PROPERTY(QString ipv6 READ ipv6 NOTIFY changed)
  Q_PROPERTY(bool ipv6Revealed READ ipv6Revealed NOTIFY changed)
  Q_PROPERTY(bool ipv6IsServer READ ipv6IsServer NOTIFY changed)
  Q_PROPERTY(QString isp READ isp NOTIFY changed)
  Q_PROPERTY(QString asn READ asn NOTIFY changed)
  Q_PROPERTY(QString ipv6Isp READ ipv6Isp NOTIFY changed)
  Q_PROPERTY(QString ipv6Asn READ ipv6Asn NOTIFY changed)
  Q_PROPERTY(bool ipv6Details READ ipv6Details NOTIFY changed)
  Q_PROPERTY(QString countryCode READ countryCode NOTIFY changed)
  Q_PROPERTY(QString placeText READ placeText NOTIFY changed)
  Q_PROPERTY(QString countryName READ countryName NOTIFY changed)
  Q_PROPERTY(QString flagSource READ flagSource NOTIFY changed)
  Q_PROPERTY(QVariant latitude READ latitude NOTIFY changed)
  Q_PROPERTY(QVariant longitude READ longitude NOTIFY changed)
  Q_PROPERTY(QVariantList domesticTargets READ domesticTargets NOTIFY changed)
  Q_PROPERTY(QVariantList internationalTargets READ internationalTargets NOTIFY changed)
  Q_PROPERTY(bool measuring READ measuring NOTIFY changed)
  Q_PROPERTY(QString refreshTooltip READ refreshTooltip NOTIFY changed)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
 public:
  explicit CheckIpPageState(QObject* parent = nullptr);
  ~CheckIpPageState() override;

  bool checking() const { return checking_; }
  bool failed() const { return failed_; }
  bool tunnelUp() const;
  QString ipv4() const { return facts_.ipv4; }
  bool ipv4Revealed() const { return ipv4Revealed_; }
  bool ipv4IsServer() const { return facts_.ipv4IsServer; }
  QString ipv6() const { return facts_.ipv6.ip; }
  bool ipv6Revealed() const { return ipv6Revealed_; }
  bool ipv6IsServer() const { return facts_.ipv6.serverAddress; }
  QString isp() const { return facts_.isp; }
  QString asn() const { return facts_.asn; }
  QString ipv6Isp() const { return facts_.ipv6.isp; }
  QString ipv6Asn() const { return facts_.ipv6.asn; }
  bool ipv6Details() const;
  QString countryCode() const { return facts_.countryCode; }
  QString placeText() const;
  QString countryName() const;
  QString flagSource() const;
  QVariant latitude() const;
  QVariant longitude() const;
  QVariantList domesticTargets() const { return targetRows(true); }
  QVariantList internationalTargets() const { return targetRows(false); }
  bool measuring() const;
  QString refreshTooltip() const;
  QString statusLabel() const;
  const QList<CheckTarget>& targets();
  std::optional<std::optional<int>> resultOf(const CheckTarget& target) const;
  int runCounter() const { return runCounter_; }

  // How one target is measured: probeTarget, unless a test gives its own.
  using TargetProbe = std::function<QCoro::Task<std::optional<int>>(CheckTarget)>;
  void setTargetProbe(TargetProbe probe) { probe_ = std::move(probe); }

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void checkTargets();
  Q_INVOKABLE void toggleIpv4();
  Q_INVOKABLE void toggleIpv6();
  Q_INVOKABLE void copyIpv4();
  Q_INVOKABLE void copyIpv6();

  QCoro::Task<> runCheck(bool tunnelled);
  QCoro::Task<> runTargets();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  // What every build does: a change of the tunnel state while no check runs starts a check
  // after the current frame.
  void rebuild();
  QVariantList targetRows(bool domestic) const;

  bool checking_ = false;
  bool failed_ = false;
  bool ipv4Revealed_ = false;
  bool ipv6Revealed_ = false;
  AddressFacts facts_;
  std::optional<QList<CheckTarget>> targets_;
  QList<std::pair<CheckTarget, std::optional<int>>> results_;
  QList<bool> measuringFlags_;
  int runCounter_ = 0;
  TargetProbe probe_ = probeTarget;
  std::optional<bool> lastTunnelState_;
  bool checkScheduled_ = false;
};

}  // namespace app
