#pragma once
// The state of the device list page (route "unbind"): the login tokens of an account, one row
// per signed-in device, with an unbind button for every device but this one.
//
// Own-devices mode (no `login` argument): the page loads the signed-in user's devices and unbinds
// one by deleting its token on the server; signed out, it shows the account-required prompt in
// its place. Device-limit mode (the sign-in page passes `tokens` and `login`): the rows are the
// devices of the device-limit answer, and unbinding one calls `login` with its token id so that
// the sign-in replaces that device.

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <exception>

#include <qcoro/qcorotask.h>

namespace app {

class DeviceListPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route arguments.
  Q_PROPERTY(QVariantList tokens READ tokenArgument WRITE setTokenArgument NOTIFY rowsChanged)
  Q_PROPERTY(QVariant login READ login WRITE setLogin NOTIFY modeChanged)
  // The page's view (for closing it and for the prompts).
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY modeChanged)
  // What the view shows.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(bool statusLoading READ statusLoading NOTIFY rowsChanged)
  Q_PROPERTY(bool deviceLimitMode READ deviceLimitMode NOTIFY modeChanged)
  Q_PROPERTY(bool qrTilesShown READ qrTilesShown NOTIFY rowsChanged)

 public:
  explicit DeviceListPageState(QObject* parent = nullptr);
  ~DeviceListPageState() override;

  QVariantList tokenArgument() const;
  void setTokenArgument(const QVariantList& tokens);
  QVariant login() const { return login_; }
  void setLogin(const QVariant& login);
  QObject* view() const { return view_; }
  void setView(QObject* view);

  // One map per row: "id", "device", "title", "model", "platformLine", "lastUsedLine",
  // "current" (this installation), "loading".
  QVariantList rows() const;
  const Json& tokenMaps() const { return tokens_; }
  bool statusLoading() const;
  bool deviceLimitMode() const;
  // The QR sign-in shortcuts: own-devices mode, signed in, QR sign-in on.
  bool qrTilesShown() const;
  // Opens the scanner ("qrLoginScanner") or this account's QR ("qrLoginDisplay"); once that page
  // closes, the list is loaded again for a signed-in user.
  Q_INVOKABLE void openQrPage(const QString& route);

  Q_INVOKABLE void unbind(int row);
  Q_INVOKABLE void refresh();
  // Runs the dependency check (also on every change of the user state).
  void userChanged();

  // The texts of one token map's cell.
  static QVariantMap rowOf(const Json& token);

 Q_SIGNALS:
  void rowsChanged();
  void modeChanged();

 protected:
  void init() override;

 private:
  // The own devices through a status refresh with the device list; a failure is shown.
  QCoro::Task<> loadDevices();
  QCoro::Task<> runUnbind(int row, QString tid, QString device);
  QCoro::Task<> runQrPage(QString route);
  QCoro::Task<> showError(std::optional<QString> title, std::optional<QString> message,
                          bool closeAfter);
  void setRowLoading(const QString& tid, bool loading);
  void closePage();

  Json tokens_ = Json::array();
  QVariant login_;
  QPointer<QObject> view_;
  bool needsRefresh_ = false;
  bool wasSignedIn_ = false;
  bool promptScheduled_ = false;
};

}  // namespace app
