#pragma once
// In-app messages: the backend's list of messages for the user ("/api/v3/in-app-message/get"),
// kept in the user model per language (newest first, undated last), the unread count of the
// signed-in user, the read marks stored on the device per uid (preference
// "readInAppMsgMetaByUid"; a guest keeps none), the list page of the route "inAppMessage" and
// the page of one message. A message's route opens through `navigate`, links through the link
// policy.

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// The server's message items (the token sent only when not empty); throws the refusal's
// reason for a status other than "ok", ApiException for a transport failure.
QCoro::Task<Json> fetchInAppMessages(std::shared_ptr<BackendApiClient> client, QString token);
// The message record of a server item ({"id", "title", "message", "date" (ISO text or null),
// "route"}), or none when its "message" is no object.
std::optional<Json> messageRecordFromItem(const Json& item);
// Loads the messages when due ("in_app_message", after a host was resolved); a failure goes to
// the user model's error handling without notifying and keeps the old list.
QCoro::Task<> loadInAppMessages();
// The whole stored marks object (uid -> id -> mark); damaged or absent text reads as empty.
Json readInAppMessageMarks();
// Replaces the signed-in user's marks, recounts, notifies and stores them; a guest (no uid, or
// "0") keeps none.
void saveReadMarks(const Json& marks);
// Copies of the current language's messages, each with "read".
QVariantList messagesWithReadFlag();
// Markup dropped (each tag a blank), white space runs as one blank, trimmed.
QString stripHtmlTags(const QString& text);
// The one-line form of a title or preview: tags stripped from HTML, white space folded.
QString plainMessageText(const QString& text);
// "yyyy-MM-dd" of the date, the account start when the date is earlier; empty without a date.
QString formatMessageDate(const std::optional<QDateTime>& date);

// The list page of the route "inAppMessage": copies of the messages taken once when it opens.
class InAppMessagesPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // [{"id", "title", "message", "date", "route", "read", "unread", "titleText", "preview",
  // "dateText"}]
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
 public:
  using ScreenState::ScreenState;

  QVariantList messages() const;
  // Opens the message page of row i; when it closes, the row turns read.
  Q_INVOKABLE void open(int index);
  // Marks the record read (its id with an empty mark) and saves the marks.
  Q_INVOKABLE void markRead(int index);
  QStringList unreadIds() const { return QStringList(unread_.begin(), unread_.end()); }

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> openAndWait(int index);

  QVariantList messages_;
  Json marks_ = Json::object();
  QSet<QString> unread_;
};

// The page of one message: its texts and, with a route, the tap that follows it.
class InAppMessageCardState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantMap record READ record WRITE setRecord NOTIFY changed)
  Q_PROPERTY(QString dateText READ dateText NOTIFY changed)
  Q_PROPERTY(bool hasRoute READ hasRoute NOTIFY changed)
 public:
  using ScreenState::ScreenState;
  QVariantMap record() const { return record_; }
  void setRecord(const QVariantMap& record);
  QString dateText() const;
  bool hasRoute() const;
  // Follows the route (navigate: a route name, or a link through the link policy).
  Q_INVOKABLE void openRoute(QObject* context);

 Q_SIGNALS:
  void changed();

 private:
  QVariantMap record_;
};

}  // namespace app
