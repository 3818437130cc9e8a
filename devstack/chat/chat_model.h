#pragma once
// What one deployment of the chat service keeps: customers and their bearer tokens, one chat per
// customer with its sessions, the messages with their attachments and feedback, and the event
// log that the poll cursor counts. The JSON forms are the service's wire records.

#include "json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace devstack::chat {

// Times on the wire: ISO 8601 in UTC with milliseconds ("2024-05-01T12:00:00.000Z").
Json timeJson(const QDateTime& t);

struct Customer {
  QString externalId;
  QString customerToken;  // what the token request carried in "token"
  QString loginState;
  QString name;
  QString email;
  QString device;
  QString platform;
  QString brand;
  Json metadata = Json::object();
};

struct Token {
  QString externalId;
  QDateTime expiresAt;
};

struct Attachment {
  qint64 id = 0;
  qint64 messageId = 0;
  QString fileType;  // "image", "video" or "file"
  QString fileName;
  QByteArray contentType;
  QByteArray bytes;
  QDateTime createdAt;
};

struct Message {
  qint64 id = 0;
  qint64 chatId = 0;
  qint64 sessionId = 0;
  QString authorType;  // "customer", "agent" or "ai"
  Json authorId;       // a number, or null
  std::optional<QString> content;
  QDateTime createdAt;
  QDateTime editedAt;
  QDateTime deletedAt;
  std::vector<qint64> attachments;
  QString clientId;  // empty: none
  std::optional<qint64> replyTo;
  bool isSystem = false;
  Json feedback;  // null or {"rating", "reason"?}
};

struct Session {
  qint64 id = 0;
  qint64 chatId = 0;
  QDateTime createdAt;
  QDateTime endedAt;  // invalid while active
  QString endedByType;
  Json endedBy;
  bool welcomeSent = false;
  Json feedback;
  bool isActive() const { return !endedAt.isValid(); }
};

struct Chat {
  qint64 id = 0;
  QString externalId;
  std::vector<qint64> sessions;  // oldest first
  int replyTurn = 0;             // the next scripted reply
};

// One row of the event log: why a message was sent again.
struct Event {
  qint64 seq = 0;
  qint64 chatId = 0;
  qint64 messageId = 0;
  QString kind;  // "create", "edit", "delete", "feedback"
};

class Deployment {
 public:
  explicit Deployment(QString name) : name(std::move(name)) {}

  const QString name;  // "production" or "test"
  QString filesBase;   // the base URL of this deployment's file links

  std::map<QString, Customer> customers;
  std::map<QString, Token> tokens;  // by bearer text
  std::map<qint64, Chat> chats;
  std::map<QString, qint64> chatByCustomer;
  std::map<qint64, Session> sessions;
  std::map<qint64, Message> messages;
  std::map<qint64, Attachment> attachments;
  std::vector<Event> events;

  void clear();

  Chat* chatOf(const QString& externalId);
  Chat& chatFor(const QString& externalId);  // made when missing
  Chat* chatById(qint64 id);
  Session* currentSession(const Chat& chat);
  Session& startSession(Chat& chat, const QDateTime& now);
  void endSession(Session& session, const QString& byType, const Json& byId, const QDateTime& now);

  Message& addMessage(Chat& chat, const Session& session, const QString& authorType,
                      const Json& authorId, std::optional<QString> content, const QDateTime& now);
  Attachment& addAttachment(Message& message, const QString& fileName, QByteArray contentType,
                            QByteArray bytes, const QDateTime& now);
  void recordEvent(const Message& message, const QString& kind);
  // The newest event's number of the chat; 0 before its first.
  qint64 latestSeq(qint64 chatId) const;

  // A session's messages, oldest first.
  std::vector<const Message*> sessionMessages(qint64 sessionId) const;
  const Message* findByClientId(qint64 chatId, const QString& clientId) const;

  Json messageJson(const Message& m, const QString& event = {}) const;
  Json attachmentJson(const Attachment& a) const;
  Json replyPreviewJson(qint64 id) const;
  Json sessionJson(const Session& s) const;
  // The "session" block of a poll answer: the chat's current session.
  Json sessionBlock(const Chat& chat) const;
  Json describe() const;

 private:
  qint64 nextChat_ = 1;
  qint64 nextSession_ = 101;
  qint64 nextMessage_ = 1001;
  qint64 nextAttachment_ = 5001;
  qint64 nextSeq_ = 1;
};

// The service's kind of a file by its name: "image", "video" or "file".
QString fileTypeOf(const QString& fileName);
// A content type for serving a file back.
QByteArray contentTypeOf(const QString& fileName);

}  // namespace devstack::chat
