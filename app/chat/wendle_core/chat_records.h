#pragma once
// The records the chat service sends and the chat keeps: messages with their attachments,
// quoted-message previews and feedback, sessions, the session block of a poll, the answers of
// connect, session-status and poll, and the component's small enumerations.
//
// Readers take a JSON object and are strict about the fields that identify a record (missing
// or mistyped: ChatParseError with the record's "Malformed ... JSON: " text and the object) and
// lenient about the rest (absent optional fields are none; present with another JSON type they
// fail with ChatTypeError). Date-times are ISO 8601 texts held in local time.

#include "app/core/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace app {

enum class MessageEvent { snapshot, create, edit, delete_, feedback, unknown };
enum class MessageStatus { sending, sent, failed };
enum class FeedbackRating { up, down };
// The declared order picks the size limit of a picked file (chat_attachments.h): video 50 MiB,
// image 10 MiB, file 25 MiB.
enum class AttachmentType { video, image, file };
enum class QuoteJump { reached, busy, unreachable };
enum class WendleLoginState { loggedIn, loggedOut, guest };
enum class ChatErrorKind { retryable, permanent, unknown };

QString memberName(MessageEvent v);
QString memberName(MessageStatus v);
QString memberName(FeedbackRating v);
QString memberName(AttachmentType v);
QString memberName(QuoteJump v);
QString memberName(ChatErrorKind v);
// "logged_in", "logged_out", "guest".
QString wireText(WendleLoginState v);
// The kind whose member name is `name` ("image", "video", "file"), none for another text.
std::optional<AttachmentType> attachmentTypeNamed(const QString& name);

// A failure shown by the chat page: its class and a chat text key ("wendle_...").
struct ChatError {
  ChatErrorKind kind = ChatErrorKind::unknown;
  QString textKey;
  bool operator==(const ChatError&) const = default;
};

struct ChatFeedback {
  FeedbackRating rating = FeedbackRating::up;
  std::optional<QString> reason;
  bool operator==(const ChatFeedback&) const = default;

  // None for anything but an object whose "rating" is "up" or "down".
  static std::optional<ChatFeedback> fromJson(const Json& value);
  Json toJson() const;
};

struct ChatAttachment {
  qint64 id = 0;
  qint64 messageId = 0;
  QString fileType;  // the service's kind text; client-made: "image", "video" or "file"
  QString fileUrl;   // an http(s) address from the service; a local path in client-made ones
  std::optional<QString> fileName;
  std::optional<qint64> fileSize;
  QDateTime createdAt;
  bool operator==(const ChatAttachment&) const = default;

  static ChatAttachment fromJson(const Json& object);
  Json toJson() const;
  // Only an https address of the service opens; a client-made (negative id) attachment opens
  // its local file.
  bool isOpenable() const;
};

struct ChatReplyPreview {
  qint64 id = 0;
  std::optional<qint64> chatSessionId;
  std::optional<QDateTime> createdAt;
  std::optional<QString> authorType;
  std::optional<qint64> authorId;
  std::optional<QString> content;
  bool truncated = false;
  bool hasAttachments = false;
  std::optional<QDateTime> deletedAt;
  bool operator==(const ChatReplyPreview&) const = default;

  static ChatReplyPreview fromJson(const Json& object);
  Json toJson() const;
};

struct ChatMessage {
  qint64 id = 0;
  qint64 chatId = 0;
  std::optional<qint64> chatSessionId;
  std::optional<QString> authorType;  // "customer", "agent" or "ai"
  std::optional<qint64> authorId;
  std::optional<QString> content;
  QDateTime createdAt;
  std::vector<ChatAttachment> attachments;
  std::optional<QString> clientId;
  std::optional<QDateTime> editedAt;
  std::optional<QDateTime> deletedAt;
  MessageEvent event = MessageEvent::snapshot;
  std::optional<qint64> replyToMessageId;
  std::optional<ChatReplyPreview> replyTo;
  bool isSystem = false;
  std::optional<ChatFeedback> feedback;
  bool operator==(const ChatMessage&) const = default;

  static ChatMessage fromJson(const Json& object);
  Json toJson() const;
  ChatMessage withFeedback(std::optional<ChatFeedback> value) const;
};

struct ChatSession {
  qint64 id = 0;
  bool isActive = false;
  std::optional<QDateTime> endedAt;
  std::optional<QString> endedByType;
  std::optional<ChatFeedback> feedback;
  bool operator==(const ChatSession&) const = default;

  static ChatSession fromJson(const Json& object);
};

struct ChatSessionStatus {
  bool isActive = false;
  qint64 sessionId = 0;
  std::optional<QDateTime> endedAt;
  std::optional<QString> endedByType;
  std::optional<ChatFeedback> feedback;
  bool operator==(const ChatSessionStatus&) const = default;

  static ChatSessionStatus fromJson(const Json& object);
};

struct ChatPollPolicy {
  std::optional<std::chrono::seconds> interval;

  // None for a value that is not an object.
  static std::optional<ChatPollPolicy> fromJson(const Json& value);
};

struct ChatConnectResult {
  qint64 chatId = 0;
  qint64 sessionId = 0;
  bool hasOlderSessions = false;
  std::optional<ChatPollPolicy> policy;

  static ChatConnectResult fromJson(const Json& object);
};

struct ChatSessionStatusInfo {
  bool active = false;
  std::optional<QString> startPrompt;

  static ChatSessionStatusInfo fromJson(const Json& object);
};

struct ChatPollResult {
  std::vector<ChatMessage> messages;
  ChatSessionStatus session;
  qint64 cursor = 0;
  std::optional<ChatPollPolicy> policy;
  QStringList droppedRows;  // the failure text of each row left out

  static ChatPollResult fromJson(const Json& object);
};

// A JSON list read element by element; a value that is not a list, or one bad element, fails.
std::vector<ChatMessage> chatMessagesFromJson(const Json& list);
std::vector<ChatSession> chatSessionsFromJson(const Json& list);

// ISO 8601 text to local time (a UTC or offset text is the same instant in local time; a text
// without zone is local); none when it does not parse.
std::optional<QDateTime> parseChatDateTime(const QString& text);
// The held local time as ISO 8601 text without zone, with milliseconds.
QString chatDateTimeText(const QDateTime& time);

}  // namespace app
