#pragma once
// The diagnostics panel of the about page for administrators ("BrainPage"): the facts of the
// application, the device identity, the network as the connection service sees it, the launch
// parameters and the raw device information, each with a copy button; below them the brain
// switch (another backend host and brand word, then everything that depends on them reloads)
// and the host tests (every probe of this run, the known and built-in hosts and needle pages,
// each testable from its row).
//
// The switch is busy from the press until the reload has ended, so a second press is ignored;
// a host is taken only when it is an https address or one of the listed hubs, and only after a
// confirmation that names it; a failed reload puts the host, the brand and its theme back and
// shows what failed.

#include "app/core/clock.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class TunnelConnectionService;

// "" without source and time; the source without a time; else the source, " · ", the local
// time "yyyy-MM-dd HH:mm:ss" and " (" age " ago)", the age in whole s, m, h or d.
QString sourceText(const QString& source, const std::optional<QDateTime>& time);
// "dirty" while a network change is pending, "unresolved" without an IP time, "stale" when the
// IP facts are stale, else "fresh".
QString ipInfoState(TunnelConnectionService& service);

class BrainPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  Q_PROPERTY(QVariantList probeRows READ probeRows NOTIFY changed)
  Q_PROPERTY(QVariantList hostLists READ hostLists NOTIFY changed)
  Q_PROPERTY(QString channelText READ channelText NOTIFY changed)
  Q_PROPERTY(QString hostField READ hostField WRITE setHostField NOTIFY fieldsChanged)
  Q_PROPERTY(QString brandField READ brandField WRITE setBrandField NOTIFY fieldsChanged)
  Q_PROPERTY(QString needleField READ needleField WRITE setNeedleField NOTIFY fieldsChanged)
  Q_PROPERTY(QString hostHint READ hostHint NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool needleBusy READ needleBusy NOTIFY changed)
 public:
  static constexpr Milliseconds kProbeRefresh{3000};

  explicit BrainPageState(QObject* parent = nullptr);
  ~BrainPageState() override;

  QVariantList sections() const;
  QVariantList probeRows() const;
  QVariantList hostLists() const;
  QString channelText() const;
  QString hostField() const { return hostField_; }
  QString brandField() const { return brandField_; }
  QString needleField() const { return needleField_; }
  void setHostField(const QString& v);
  void setBrandField(const QString& v);
  void setNeedleField(const QString& v);
  QString hostHint() const;
  bool busy() const { return busy_; }
  bool needleBusy() const { return needleBusy_; }
  bool probeRefreshActive() const;

  Q_INVOKABLE void copy(const QString& text);
  Q_INVOKABLE void openRow(const QString& text);
  Q_INVOKABLE void probeHost(const QString& host);
  Q_INVOKABLE void fetchNeedle(const QString& url);  // "" for the needle field
  Q_INVOKABLE void changeBrain();

  QCoro::Task<> applyBrainChange();
  QCoro::Task<> fetchNeedleDomains(std::optional<QString> url);
  QCoro::Task<> reloadAfterBrainChange(QString previousHost, std::optional<QString> previousPref);
  QCoro::Task<> refreshIspForDiagnostics();
  void startProbeRefresh();

 Q_SIGNALS:
  void changed();
  void fieldsChanged();

 protected:
  void init() override;

 private:
  void rebuild();
  void showBrainChangeFailed(const QString& message, const QStringList& lines = {});
  bool rowBusy(const QString& text) const;
  QString fingerprint() const;
  QVariantList hostRows(const QStringList& texts, bool needles) const;

  std::optional<QString> tunnelVersion_;
  bool versionDone_ = false;
  bool busy_ = false;
  bool needleBusy_ = false;
  QString hostField_, brandField_, needleField_;
  QSet<QString> needlesInProgress_;
  QPointer<ClockTimer> probeTimer_;
  std::shared_ptr<bool> switchInForce_;
};

}  // namespace app
