#pragma once
// The poster cards' logic: the e-mail of a code (`requestPosterEmail`, "/api/v3/email/poster",
// and `emailPosterCode` over the user state) and `PosterActionsState`, the actions card's
// address field and sending: trimmed and checked before anything is sent, one request at a time,
// the sending state always cleared at the end (also after a rejected login), a refusal's reason
// (else "error_503") under the field, the success dialog. Neither the token nor the address is
// ever logged.
//
// The texts of a gift poster go on its store credit on the server
// (`requestStoreCreditPosterUpdate`, "/api/v3/store_credit/poster/update") and into the user
// state's store-credit list (`updateStoreCreditPoster`); of overlapping updates of one credit
// the latest texts apply: they go one after the other, waiting texts replaced by newer ones
// (`PosterTextUpdates`, held by the locator).

#include "app/core/async.h"
#include "app/core/json.h"
#include "app/core/models/store_credit.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

struct PosterEmail {
  QString message, passType, sender, address;
  std::optional<QString> link, code;  // sent only when there is one
};

// POST "/api/v3/email/poster" (60 s): the data of an "ok" answer; throws AppError with the
// refusal's reason (possibly empty) or the ApiException of a failed call.
QCoro::Task<Json> requestPosterEmail(std::shared_ptr<BackendApiClient> client, QString token,
                                     PosterEmail email);
// With the current user's token (empty without one); a failure goes through the user state's
// handleApiError and is thrown as it reports it (SessionEnded after a rejected login).
QCoro::Task<> emailPosterCode(PosterEmail email);

// POST "/api/v3/store_credit/poster/update" (token, cardno, sender_name, message): throws AppError
// with the refusal's reason ("error_503" without one) or the ApiException of a failed call.
QCoro::Task<> requestStoreCreditPosterUpdate(std::shared_ptr<BackendApiClient> client,
                                             QString token, QString code, QString message,
                                             QString sender);

// The poster-text updates of each credit: which was asked for last, and the one on its way.
// Updates of one credit go one after the other, so the server ends with the texts saved last.
class PosterTextUpdates {
 public:
  quint64 begin(const QString& code) { return ++latest_[code]; }
  bool isLatest(const QString& code, quint64 serial) const { return latest_.value(code) == serial; }
  // The update of the credit on its way (none when none is); set when it ended.
  std::shared_ptr<AsyncEvent> running(const QString& code) const { return running_.value(code); }
  std::shared_ptr<AsyncEvent> start(const QString& code);
  void finish(const QString& code, const std::shared_ptr<AsyncEvent>& update);

 private:
  QHash<QString, quint64> latest_;
  QHash<QString, std::shared_ptr<AsyncEvent>> running_;
};

// Stores the texts on the server with the current user's token, then on the credit of that
// number in the user state's store-credit list (its listeners hear of it): the new credit, or
// none when the list does not hold the code. While an update of the same credit is on its way
// this one waits; newer texts asked for meanwhile replace it (none, nothing sent), and an
// answer overtaken by newer texts changes nothing (none). A failure goes through the user
// state's handleApiError and is thrown as it reports it (SessionEnded after a rejected login);
// that of an overtaken update is dropped.
QCoro::Task<std::optional<StoreCredit>> updateStoreCreditPoster(QString code, QString message,
                                                                QString sender);

class PosterActionsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString passType MEMBER passType_ NOTIFY changed)
  Q_PROPERTY(QString code MEMBER code_ NOTIFY changed)
  Q_PROPERTY(QString link MEMBER link_ NOTIFY changed)
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(QStringList suggestions READ suggestions NOTIFY changed)
  // How many requests were started (tests).
  Q_PROPERTY(int requests READ requests NOTIFY changed)
 public:
  explicit PosterActionsState(QObject* parent = nullptr);

  QString address() const { return address_; }
  // A change clears the error line.
  void setAddress(const QString& address);
  QString errorText() const { return errorText_; }
  bool sending() const { return sending_; }
  int requests() const { return requests_; }
  // The domains offered for the typed text (from its at sign on, case ignored, never the exact
  // one typed).
  QStringList suggestions() const;
  Q_INVOKABLE void choose(const QString& suggestion);
  // The same for any text, as the e-mail field with suggestions asks its form.
  Q_INVOKABLE QStringList emailSuggestions(const QString& text) const;
  Q_INVOKABLE QString completedEmail(const QString& text, const QString& suggestion) const;
  // Sends the code with the page's texts; does nothing while a request runs.
  Q_INVOKABLE void send(const QString& message, const QString& sender);

 Q_SIGNALS:
  void changed();
  // The mail went out (the card shows the success dialog with the address).
  void sent(const QString& address);

 private:
  static QCoro::Task<> run(QPointer<PosterActionsState> self, PosterEmail email);
  QString passType_ = QStringLiteral("share");
  QString code_, link_, address_, errorText_;
  bool sending_ = false;
  int requests_ = 0;
};

// The success dialog's texts for a pass type: title and message (the address its default).
QString posterEmailSuccessTitle(const QString& passType);
QString posterEmailSuccessMessage(const QString& passType, const QString& address);

}  // namespace app
