#pragma once
// The chat service of the development stack: the token request, the user API under
// /api/v1/users and the file links, for two deployments (production and test, each with its own
// customers, tokens and chats), with the scripted replies, the scripted faults and the request
// log that tests read through the controls (chat_control.cpp).
//
// Answers: data under "data" ({"data": ...}); errors {"code", "message", "details"} with the
// status; the token answer is the bare object {"token", "expires_at"}.

#include "chat_model.h"
#include "http_wire.h"
#include "json.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <deque>
#include <map>
#include <memory>

namespace devstack::chat {

struct ChatRequest {
  QString service;    // "production" or "test"
  QString transport;  // "https" or "http"
  QString peer;
  QString method;
  QString path;        // decoded
  QByteArray query;    // encoded, without "?"
  HeaderList headers;  // as received
  QByteArray body;

  QByteArray header(const QByteArray& name) const;
};

struct ChatReply {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
  int delayMs = 0;
  bool reset = false;  // end the connection with a reset instead of answering

  static ChatReply json(int status, const Json& value);
  static ChatReply error(int status, const QString& code, const QString& message,
                         const Json& details = Json::object());
};

// A scripted fault: what the next requests that match get instead of their normal answer.
//   "unauthorized" 401 UNAUTHORIZED; "inactive" 403 CUSTOMER_INACTIVE; "blocked" 403
//   CHAT_BLOCKED; "status" any status (body: a JSON value, or a text sent as text/plain;
//   none: {"code": "INTERNAL_ERROR"} for 5xx); "reset" the connection reset;
//   the request is then not carried out. With the request carried out: "empty" the status
//   (default 200) with an empty body; "bad_json" JSON cut off; "bad_rows" a poll answer with
//   malformed rows among the good ones; "no_cursor" a poll answer without "cursor"; "delay"
//   the answer after delay_ms; "slow_upload" the same for multipart sends only.
struct Fault {
  QString kind;
  QString op = QStringLiteral("*");       // an operation name (below) or "*"
  QString service = QStringLiteral("*");  // "production", "test" or "*"
  int times = 1;                          // -1: until cleared
  int status = 0;
  Json body;
  int delayMs = 0;

  static std::optional<Fault> fromJson(const Json& j, QString* error);
  Json toJson() const;
};

class ChatService : public QObject {
  Q_OBJECT
 public:
  // `settings`: {"client_id", "script": {...}} (chat.json holds the defaults).
  explicit ChatService(Json settings, QObject* parent = nullptr);
  ~ChatService() override;

  static Json builtInSettings();

  // The base URL of each deployment's file links.
  void setFilesBase(const QString& service, const QString& base);

  ChatReply handle(const ChatRequest& request);

  Deployment* deployment(const QString& service);
  const Json& script() const { return script_; }
  // Sets members of the script; a null one is sent as null or left out (no start prompt, no
  // welcome, no policy, no replies).
  void updateScript(const Json& changes);
  void addFault(Fault fault) { faults_.push_back(std::move(fault)); }
  void clearFaults() { faults_.clear(); }
  Json faults() const;
  const std::deque<Json>& requests() const { return log_; }
  // Everything as started: no customers, chats or faults, the script as configured, an empty
  // log.
  void reset();

  // Test controls that act as the service's agents and back office.
  Message& postMessage(Deployment& d, Chat& chat, const QString& authorType,
                       std::optional<QString> content, std::optional<qint64> replyTo,
                       bool isSystem);
  // A chat with ended sessions of `counts` messages each (oldest first) and, when
  // `activeMessages` is set, an active session with that many.
  Chat& seed(Deployment& d, const QString& externalId, const std::vector<int>& counts,
             std::optional<int> activeMessages);

  QDateTime now() const { return QDateTime::currentDateTimeUtc(); }

 private:
  struct Call;
  ChatReply dispatch(Call& call);
  ChatReply token(Call& call);
  ChatReply sessionStatus(Call& call);
  ChatReply connectCustomer(Call& call);
  ChatReply listMessages(Call& call, Chat& chat);
  ChatReply listSessions(Call& call, Chat& chat);
  ChatReply poll(Call& call, Chat& chat);
  ChatReply send(Call& call, Chat& chat);
  ChatReply endSession(Call& call, Chat& chat);
  ChatReply sessionFeedback(Call& call, Chat& chat, qint64 sessionId);
  ChatReply messageFeedback(Call& call, Chat& chat, qint64 messageId);
  ChatReply file(Call& call, const QStringList& parts);

  Session& openSession(Deployment& d, Chat& chat);
  Json policy() const;
  void scheduleReply(Deployment& d, qint64 chatId, qint64 sessionId, const QString& customerText);
  std::optional<Fault> takeFault(const QString& service, const QString& op, bool multipart);
  void record(const Call& call, const ChatReply& reply);

  Json settings_;
  Json script_;
  std::vector<Fault> faults_;
  std::map<QString, std::unique_ptr<Deployment>> deployments_;
  std::deque<Json> log_;
  qint64 nextLogSeq_ = 1;
  quint64 generation_ = 0;  // raised by reset: scheduled replies of before are dropped
};

}  // namespace devstack::chat
