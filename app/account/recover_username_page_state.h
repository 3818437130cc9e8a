#pragma once
// The state of the user-name recovery page (route "recoverUsername"): the user names the server
// links to this device, the first one chosen, and the button that hands the choice back to the
// login page ("setRecoveredCred") and closes. A masked name (holding "•") is shown and may be
// chosen but is never handed back: the callback then gets the empty text.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace app {

class RecoverUsernamePageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant setRecoveredCred READ callback WRITE setCallback NOTIFY changed)
  Q_PROPERTY(QStringList names READ names NOTIFY changed)
  Q_PROPERTY(QString selected READ selected WRITE select NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
  Q_PROPERTY(QString optionsMessage READ optionsMessage NOTIFY changed)
  Q_PROPERTY(QString helpMessage READ helpMessage NOTIFY changed)

 public:
  explicit RecoverUsernamePageState(QObject* parent = nullptr);
  ~RecoverUsernamePageState() override;

  QVariant callback() const { return callback_; }
  void setCallback(const QVariant& callback);
  const QStringList& names() const { return names_; }
  QString selected() const { return selected_; }
  void select(const QString& name);
  bool loading() const { return loading_; }
  // "login_pre_filled_cred" for a chosen unmasked name (when the table holds it), else
  // "go_to_login_btn".
  QString buttonLabel() const;
  // "recover_username_options_msg"; empty when the table lacks it.
  QString optionsMessage() const;
  // "user_account_recovery_msg", else "user_recovery_msg".
  QString helpMessage() const;
  // What the button hands back: the chosen name unless it is masked.
  QString handBack() const;

  Q_INVOKABLE void load();
  // Hands the choice back and closes the page.
  Q_INVOKABLE void finish();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QVariant callback_;
  QStringList names_;
  QString selected_;
  bool loading_ = false;
  int generation_ = 0;
};

}  // namespace app
