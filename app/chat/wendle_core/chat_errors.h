#pragma once
// The chat's three failure types and the reading of the service's error bodies. Their text
// forms (text()) appear in logs and in the dropped-row report of polling:
//   ChatTransportError  "NetworkException: " + message
//   ChatApiError        "HttpException(" + status + ") [" + code + "]: " + message (code null
//                       when absent)
//   ChatParseError      "ParseException: " + message
// A reader finding a present field of another JSON type throws ChatTypeError, which the
// response decoder wraps into a ChatParseError.

#include "app/core/json.h"

#include <QHash>
#include <QString>

#include <optional>
#include <stdexcept>

namespace app {

class ChatFailure : public std::runtime_error {
 public:
  explicit ChatFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromStdString(what()); }
};

class ChatTransportError : public ChatFailure {
 public:
  explicit ChatTransportError(QString message);
  const QString& message() const { return message_; }

 private:
  QString message_;
};

class ChatApiError : public ChatFailure {
 public:
  ChatApiError(int status, QString message, std::optional<QString> code);
  int status() const { return status_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& code() const { return code_; }

 private:
  int status_;
  QString message_;
  std::optional<QString> code_;
};

class ChatParseError : public ChatFailure {
 public:
  explicit ChatParseError(QString message);
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A present field of another JSON type than the record reads.
class ChatTypeError : public ChatFailure {
 public:
  ChatTypeError(const char* key, const char* expected, const Json& value);
};

// The state errors of the client ("Client disposed. Build a new one.", "Not connected.").
class ChatStateError : public ChatFailure {
 public:
  using ChatFailure::ChatFailure;
};

// The text form of any failure: a chat failure's own, else the failure's message.
QString chatFailureText(const std::exception_ptr& failure);
// The text form for the log: a parse failure loses the record it quotes (its JSON, which may
// hold the customer's or the staff's message texts); everything else as chatFailureText.
QString chatFailureLogText(const std::exception_ptr& failure);

// The service's error body {"code", "message", "details"}: code and message as texts when
// present (any JSON value in its text form); details read as a text map and not kept. None
// for a body that is not a JSON object.
struct ParsedChatError {
  std::optional<QString> code;
  std::optional<QString> message;
};
std::optional<ParsedChatError> parseChatError(const QByteArray& body);
QHash<QString, QString> readErrorDetails(const Json& value);

}  // namespace app
