#pragma once
// The account deletion (the shell's AccountDeletionService, which the menus, the account page
// and `navigate("deleteAccount")` call): a dialog in which the user types the confirmation
// word of the current language, the analytics event "delete_acc", then the deletion under the
// loading dialog and its outcome dialog. Only the server's "ok" deletes; any failure (a
// refusal, a transport failure, anything else) closes the loading dialog and shows the failure
// dialog, and nothing on this device changes.

#include "app/shell/lifecycle.h"
#include "app/shell/shell_services.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

class AccountDeletion final : public AccountDeletionService {
 public:
  QCoro::Task<bool> confirmAccountDeletion(QPointer<QObject> context) override;
  // The dialog, the event and (when confirmed and the caller is still there) the deletion.
  // True when the user confirmed.
  static QCoro::Task<bool> run(QPointer<QObject> context);
  static QCoro::Task<> performAccountDeletion(QPointer<QObject> context);
};

// The confirmation dialog's state: the typed word and whether it matches.
class AccountDeletionDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString typed READ typed WRITE setTyped NOTIFY changed)
  Q_PROPERTY(bool matches READ matches NOTIFY changed)
  Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
 public:
  using QObject::QObject;
  QString typed() const { return typed_; }
  void setTyped(const QString& text);
  bool matches() const { return matches_; }
  // The error line: some text that does not match.
  bool showsError() const { return !typed_.isEmpty() && !matches_; }
  // Whether a translated text is styled text (shown as such) rather than plain text.
  Q_INVOKABLE static bool looksLikeHtml(const QString& text);

 Q_SIGNALS:
  void changed();

 private:
  QString typed_;
  bool matches_ = false;
};

inline const QUrl kAccountDeletionDialogUrl{
    QStringLiteral("qrc:/qt/qml/Plenvik/Account/AccountDeletionDialog.qml")};

}  // namespace app
