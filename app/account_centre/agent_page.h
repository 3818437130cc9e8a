#pragma once
// The state of the agent page (route "agentPage"): the agent's USDT payout wallet and contact
// e-mail, saved to the backend as typed; the way on to the share poster and to the share page's
// withdraw section.
//
// The fields are filled once: from the known agent status, else from the user's e-mail and then
// from the agent status when its load answers, but only the fields the user has not edited
// meanwhile. A wallet that differs from the known one is sent only after the account password
// was entered and checked; the request itself is the same.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

namespace app {

class AgentPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // Route argument "onBack": the share page's section scroll (a callback taking the section
  // name). Named otherwise in QML, where "on..." names a signal handler.
  Q_PROPERTY(QVariant backCallback READ onBack WRITE setOnBack NOTIFY changed)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(QString wallet READ wallet NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool withdrawShown READ withdrawShown CONSTANT)

 public:
  explicit AgentPageState(QObject* parent = nullptr);
  ~AgentPageState() override;

  QVariant onBack() const { return onBack_; }
  void setOnBack(const QVariant& callback);
  QObject* view() const { return view_; }
  void setView(QObject* view);
  QString wallet() const { return wallet_; }
  QString email() const { return email_; }
  bool busy() const { return busy_; }
  bool withdrawShown() const { return withdrawShown_; }
  bool filled() const { return filled_; }

  // The user's typing.
  Q_INVOKABLE void editWallet(const QString& text);
  Q_INVOKABLE void editEmail(const QString& text);
  // The "save" button and the e-mail field's submit: nothing while a save runs; a changed
  // wallet asks for the account password first; then both fields go to the backend as typed.
  Q_INVOKABLE void save();
  // "agent_withdraw_btn": back to the share page's withdraw section, or the share page opened
  // there.
  Q_INVOKABLE void withdraw();
  // "go_to_share_btn": the share poster in the agent page's place.
  Q_INVOKABLE void goToShare();

  // The fill (after init and whenever the user state changes).
  void dependenciesChanged();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> loadAgentThenFill();
  QCoro::Task<> runSave(QString email, QString wallet);
  void closePage();

  QVariant onBack_;
  QPointer<QObject> view_;
  QString wallet_, email_;
  bool walletEdited_ = false, emailEdited_ = false;
  bool busy_ = false;
  bool filled_ = false;
  bool withdrawShown_ = true;
};

}  // namespace app
