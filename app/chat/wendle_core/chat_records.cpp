/*
 * Converts the chat's JSON into typed records and back. Small readers at the top fetch one field
 * each and decide what a missing, null or wrongly typed value means; the fromJson functions are
 * built from them, nest into each other and report bad input by throwing. A poll is more lenient
 * than the plain lists: it drops a bad message and keeps the rest. The toJson functions write what
 * the matching fromJson can read again, with dates as local time.
 */
#include "chat_records.h"

#include "chat_errors.h"

#include <QUrl>

#include <cmath>

namespace app {

namespace {

// Puts the whole offending object behind the prefix, so the exception text shows what was
// received.
[[noreturn]] void malformed(const char* what, const Json& object) {
  throw ChatParseError(QString::fromLatin1(what) + toQString(object));
}

// The result points into `object` and is valid only as long as that lives. A key holding null
// still gives a pointer, to a null value; `present` is the variant that treats it as missing.
const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

// Present and not null.
const Json* present(const Json& object, const char* key) {
  const Json* v = field(object, key);
  return v && !v->is_null() ? v : nullptr;
}

// Numbers must be JSON integers: 7 passes, while 7.0, "7", null and a missing key all throw
// ChatParseError.
qint64 requiredInt(const Json& object, const char* key, const char* failure) {
  const Json* v = field(object, key);
  if (!v || !v->is_number_integer()) malformed(failure, object);
  return v->get<qint64>();
}

QString requiredText(const Json& object, const char* key, const char* failure) {
  const Json* v = field(object, key);
  if (!v || !v->is_string()) malformed(failure, object);
  return toQString(*v);
}

// An unreadable date throws ChatFailure with the key and the text, for required and optional dates
// alike.
QDateTime dateOf(const char* key, const QString& text) {
  auto parsed = parseChatDateTime(text);
  if (!parsed)
    throw ChatFailure(
        QStringLiteral("Invalid date-time in \"%1\": %2").arg(QString::fromLatin1(key), text));
  return *parsed;
}

QDateTime requiredDate(const Json& object, const char* key, const char* failure) {
  return dateOf(key, requiredText(object, key, failure));
}

// Optional covers missing and null only. A value of another type throws instead of being ignored,
// and the other optional readers follow the same rule.
std::optional<qint64> optionalInt(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw ChatTypeError(key, "integer", *v);
  return v->get<qint64>();
}

std::optional<QString> optionalText(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw ChatTypeError(key, "text", *v);
  return toQString(*v);
}

// Missing, null and false all read as false, so a caller cannot tell them apart.
bool optionalBool(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return false;
  if (!v->is_boolean()) throw ChatTypeError(key, "truth value", *v);
  return v->get<bool>();
}

std::optional<QDateTime> optionalDate(const Json& object, const char* key) {
  auto text = optionalText(object, key);
  if (!text) return std::nullopt;
  return dateOf(key, *text);
}

// Required fields of the records without a failure text of their own.
const Json& requireObject(const Json& value, const char* what) {
  if (!value.is_object()) throw ChatTypeError(what, "object", value);
  return value;
}

// Differs from requiredInt in its exception: ChatTypeError names the key, and a missing key is
// reported as a null value.
qint64 typedInt(const Json& object, const char* key) {
  const Json* v = field(object, key);
  if (!v || !v->is_number_integer()) throw ChatTypeError(key, "integer", v ? *v : Json());
  return v->get<qint64>();
}

bool typedBool(const Json& object, const char* key) {
  const Json* v = field(object, key);
  if (!v || !v->is_boolean()) throw ChatTypeError(key, "truth value", v ? *v : Json());
  return v->get<bool>();
}

// These write an explicit null for an empty value, which keeps the key in the output; the optional
// readers take null and missing alike.
Json orNull(const std::optional<qint64>& v) { return v ? Json(*v) : Json(); }
Json orNull(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(); }
Json orNull(const std::optional<QDateTime>& v) {
  return v ? Json(toStd(chatDateTimeText(*v))) : Json();
}

// Empty both when the key is missing and when its value is not an object.
std::optional<ChatPollPolicy> policyOf(const Json& object) {
  const Json* v = field(object, "policy");
  return v ? ChatPollPolicy::fromJson(*v) : std::nullopt;
}

}  // namespace

// ChatMessage::fromJson compares the "event" text with these names, so changing one changes what
// is recognised. The trailing underscore of `delete_` avoids the C++ keyword and is not part of
// the text.
QString memberName(MessageEvent v) {
  switch (v) {
    case MessageEvent::snapshot:
      return QStringLiteral("snapshot");
    case MessageEvent::create:
      return QStringLiteral("create");
    case MessageEvent::edit:
      return QStringLiteral("edit");
    case MessageEvent::delete_:
      return QStringLiteral("delete");
    case MessageEvent::feedback:
      return QStringLiteral("feedback");
    case MessageEvent::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString memberName(MessageStatus v) {
  switch (v) {
    case MessageStatus::sending:
      return QStringLiteral("sending");
    case MessageStatus::sent:
      return QStringLiteral("sent");
    case MessageStatus::failed:
      break;
  }
  return QStringLiteral("failed");
}

// ChatFeedback::toJson writes these texts and ChatFeedback::fromJson compares against the same
// literals, so both places must change together.
QString memberName(FeedbackRating v) {
  return v == FeedbackRating::up ? QStringLiteral("up") : QStringLiteral("down");
}

// attachmentTypeNamed searches by these names; a new type needs a case here and an entry in its
// list.
QString memberName(AttachmentType v) {
  switch (v) {
    case AttachmentType::video:
      return QStringLiteral("video");
    case AttachmentType::image:
      return QStringLiteral("image");
    case AttachmentType::file:
      break;
  }
  return QStringLiteral("file");
}

QString memberName(QuoteJump v) {
  switch (v) {
    case QuoteJump::reached:
      return QStringLiteral("reached");
    case QuoteJump::busy:
      return QStringLiteral("busy");
    case QuoteJump::unreachable:
      break;
  }
  return QStringLiteral("unreachable");
}

QString memberName(ChatErrorKind v) {
  switch (v) {
    case ChatErrorKind::retryable:
      return QStringLiteral("retryable");
    case ChatErrorKind::permanent:
      return QStringLiteral("permanent");
    case ChatErrorKind::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// These texts have underscores, unlike the enumerators: loggedIn becomes "logged_in".
QString wireText(WendleLoginState v) {
  switch (v) {
    case WendleLoginState::loggedIn:
      return QStringLiteral("logged_in");
    case WendleLoginState::loggedOut:
      return QStringLiteral("logged_out");
    case WendleLoginState::guest:
      break;
  }
  return QStringLiteral("guest");
}

// The exact inverse of memberName, case included: "video" is found, "Video" gives none.
std::optional<AttachmentType> attachmentTypeNamed(const QString& name) {
  for (AttachmentType t : {AttachmentType::video, AttachmentType::image, AttachmentType::file})
    if (memberName(t) == name) return t;
  return std::nullopt;
}

// Text with an offset is converted to local time: 10:00:00Z becomes 12:00:00 where the zone is two
// hours ahead of UTC. Text without an offset is taken as local time already.
std::optional<QDateTime> parseChatDateTime(const QString& text) {
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toLocalTime();
}

// Writes local time to the millisecond and no offset. parseChatDateTime reads such text as local,
// so the two agree as long as the time zone is the same on both sides.
QString chatDateTimeText(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// A value that is not an object, or a rating other than "up" or "down", means no feedback and no
// error. That lets callers pass a null field straight in.
std::optional<ChatFeedback> ChatFeedback::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* rating = field(value, "rating");
  if (!rating || !rating->is_string()) return std::nullopt;
  ChatFeedback feedback;
  if (*rating == "up")
    feedback.rating = FeedbackRating::up;
  else if (*rating == "down")
    feedback.rating = FeedbackRating::down;
  else
    return std::nullopt;
  // Stricter than the rating: a reason that is neither text nor null throws, and the exception
  // passes through the record that holds the feedback.
  feedback.reason = optionalText(value, "reason");
  return feedback;
}

Json ChatFeedback::toJson() const {
  Json out = Json::object();
  out["rating"] = toStd(memberName(rating));
  if (reason) out["reason"] = toStd(*reason);
  return out;
}

// The fields are read in order, so the first bad one decides which exception is thrown.
ChatAttachment ChatAttachment::fromJson(const Json& object) {
  static constexpr const char* kFailure = "Malformed attachment JSON: ";
  ChatAttachment a;
  a.id = requiredInt(object, "id", kFailure);
  a.messageId = requiredInt(object, "message_id", kFailure);
  a.fileType = requiredText(object, "file_type", kFailure);
  a.fileUrl = requiredText(object, "file_url", kFailure);
  a.createdAt = requiredDate(object, "created_at", kFailure);
  a.fileName = optionalText(object, "file_name");
  a.fileSize = optionalInt(object, "file_size");
  return a;
}

Json ChatAttachment::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["message_id"] = messageId;
  out["file_type"] = toStd(fileType);
  out["file_url"] = toStd(fileUrl);
  out["file_name"] = orNull(fileName);
  out["file_size"] = orNull(fileSize);
  out["created_at"] = toStd(chatDateTimeText(createdAt));
  return out;
}

bool ChatAttachment::isOpenable() const {
  if (id < 0) return !fileUrl.isEmpty();
  const QUrl url(fileUrl, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Only the id is required; unlike in a full message, the creation date may be absent.
ChatReplyPreview ChatReplyPreview::fromJson(const Json& object) {
  ChatReplyPreview p;
  p.id = requiredInt(object, "id", "Malformed reply preview JSON: ");
  p.chatSessionId = optionalInt(object, "chat_session_id");
  p.createdAt = optionalDate(object, "created_at");
  p.authorType = optionalText(object, "author_type");
  p.authorId = optionalInt(object, "author_id");
  p.content = optionalText(object, "content");
  p.truncated = optionalBool(object, "truncated");
  p.hasAttachments = optionalBool(object, "has_attachments");
  p.deletedAt = optionalDate(object, "deleted_at");
  return p;
}

Json ChatReplyPreview::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["chat_session_id"] = orNull(chatSessionId);
  out["created_at"] = orNull(createdAt);
  out["author_type"] = orNull(authorType);
  out["author_id"] = orNull(authorId);
  out["content"] = orNull(content);
  out["truncated"] = truncated;
  out["has_attachments"] = hasAttachments;
  out["deleted_at"] = orNull(deletedAt);
  return out;
}

// Needs id, chat_id and a readable created_at. Anything thrown by a nested attachment, reply or
// feedback makes the whole message fail.
ChatMessage ChatMessage::fromJson(const Json& object) {
  static constexpr const char* kFailure = "Malformed message JSON: ";
  ChatMessage m;
  m.id = requiredInt(object, "id", kFailure);
  m.chatId = requiredInt(object, "chat_id", kFailure);
  m.createdAt = requiredDate(object, "created_at", kFailure);
  m.chatSessionId = optionalInt(object, "chat_session_id");
  m.authorType = optionalText(object, "author_type");
  m.authorId = optionalInt(object, "author_id");
  m.content = optionalText(object, "content");
  // Missing or null leaves the list empty; another type than a list throws.
  if (const Json* list = present(object, "attachments")) {
    if (!list->is_array()) throw ChatTypeError("attachments", "list", *list);
    for (const Json& element : *list) m.attachments.push_back(ChatAttachment::fromJson(element));
  }
  m.clientId = optionalText(object, "client_id");
  m.editedAt = optionalDate(object, "edited_at");
  m.deletedAt = optionalDate(object, "deleted_at");
  // Without an event the member keeps its default. A text that matches none of the four listed
  // names gives unknown, and that includes "snapshot", which is not in the list.
  if (auto event = optionalText(object, "event")) {
    m.event = MessageEvent::unknown;
    for (MessageEvent e :
         {MessageEvent::create, MessageEvent::edit, MessageEvent::delete_, MessageEvent::feedback})
      if (memberName(e) == *event) m.event = e;
  }
  m.replyToMessageId = optionalInt(object, "reply_to_message_id");
  // A reply that is not an object is skipped silently, but an object without a valid id throws.
  if (const Json* reply = field(object, "reply_to"); reply && reply->is_object())
    m.replyTo = ChatReplyPreview::fromJson(*reply);
  m.isSystem = optionalBool(object, "is_system");
  if (const Json* feedback = field(object, "feedback"))
    m.feedback = ChatFeedback::fromJson(*feedback);
  return m;
}

// The event is not written, so a message read back has the default one. The first group of fields
// is written even when empty, as null; the later ones are left out when they are empty or false.
// Both forms read back the same.
Json ChatMessage::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["chat_id"] = chatId;
  out["chat_session_id"] = orNull(chatSessionId);
  out["author_type"] = orNull(authorType);
  out["author_id"] = orNull(authorId);
  out["content"] = orNull(content);
  out["created_at"] = toStd(chatDateTimeText(createdAt));
  if (!attachments.empty()) {
    Json list = Json::array();
    for (const ChatAttachment& a : attachments) list.push_back(a.toJson());
    out["attachments"] = std::move(list);
  }
  if (clientId) out["client_id"] = toStd(*clientId);
  if (editedAt) out["edited_at"] = orNull(editedAt);
  if (deletedAt) out["deleted_at"] = orNull(deletedAt);
  if (replyToMessageId) out["reply_to_message_id"] = *replyToMessageId;
  if (replyTo) out["reply_to"] = replyTo->toJson();
  if (feedback) out["feedback"] = feedback->toJson();
  if (isSystem) out["is_system"] = true;
  return out;
}

// The original stays unchanged; passing an empty value clears the feedback in the copy.
ChatMessage ChatMessage::withFeedback(std::optional<ChatFeedback> value) const {
  ChatMessage copy = *this;
  copy.feedback = std::move(value);
  return copy;
}

ChatSession ChatSession::fromJson(const Json& object) {
  static constexpr const char* kFailure = "Malformed session JSON: ";
  ChatSession s;
  s.id = requiredInt(object, "id", kFailure);
  // The date is checked but not kept: a session without a readable created_at is refused.
  requiredDate(object, "created_at", kFailure);
  s.isActive = optionalBool(object, "is_active");
  s.endedAt = optionalDate(object, "ended_at");
  s.endedByType = optionalText(object, "ended_by_type");
  if (const Json* feedback = field(object, "feedback"))
    s.feedback = ChatFeedback::fromJson(*feedback);
  // These three results are dropped too; the calls remain as type checks, so a wrong type throws
  // while missing or null passes.
  optionalInt(object, "chat_id");
  optionalInt(object, "ended_by");
  optionalBool(object, "welcome_sent");
  return s;
}

// Unlike in ChatSession, is_active must be present here as a real truth value; a missing one
// throws instead of reading as false.
ChatSessionStatus ChatSessionStatus::fromJson(const Json& object) {
  requireObject(object, "session");
  ChatSessionStatus s;
  s.isActive = typedBool(object, "is_active");
  s.sessionId = typedInt(object, "session_id");
  s.endedAt = optionalDate(object, "ended_at");
  s.endedByType = optionalText(object, "ended_by_type");
  if (const Json* feedback = field(object, "feedback"))
    s.feedback = ChatFeedback::fromJson(*feedback);
  return s;
}

// Empty only when the value is not an object. An object whose interval is missing or unusable
// still gives a policy, with the interval left at its default. Accepted are integers, fractions
// cut to whole seconds (2.9 gives 2) and text holding an integer (" 5 " gives 5); "2.5" as text is
// not usable.
std::optional<ChatPollPolicy> ChatPollPolicy::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ChatPollPolicy policy;
  const Json* v = field(value, "poll_interval");
  qint64 seconds = 0;
  if (v && v->is_number_integer()) {
    seconds = v->get<qint64>();
  } else if (v && v->is_number()) {
    const double d = v->get<double>();
    // Converting a double outside the integer's range is undefined in C++, so infinities, NaN and
    // huge values are kept away from the cast.
    if (std::isfinite(d) && std::fabs(d) < 9.0e15) seconds = static_cast<qint64>(std::trunc(d));
  } else if (v && v->is_string()) {
    bool ok = false;
    const qint64 parsed = toQString(*v).trimmed().toLongLong(&ok);
    if (ok) seconds = parsed;
  }
  // Zero stands for "nothing usable" here, so 0, negative numbers and 0.5, which is cut to 0, all
  // keep the default.
  if (seconds > 0) policy.interval = std::chrono::seconds(seconds);
  return policy;
}

ChatConnectResult ChatConnectResult::fromJson(const Json& object) {
  requireObject(object, "connect");
  ChatConnectResult r;
  r.chatId = typedInt(object, "chat_id");
  r.sessionId = typedInt(object, "session_id");
  r.hasOlderSessions = typedBool(object, "has_older_sessions");
  // Checked for presence and type only; the value is not kept.
  typedBool(object, "is_new_session");
  r.policy = policyOf(object);
  return r;
}

ChatSessionStatusInfo ChatSessionStatusInfo::fromJson(const Json& object) {
  requireObject(object, "session-status");
  ChatSessionStatusInfo info;
  // A missing "active" counts as not active rather than as an error.
  info.active = optionalBool(object, "active");
  info.startPrompt = optionalText(object, "start_prompt");
  return info;
}

ChatPollResult ChatPollResult::fromJson(const Json& object) {
  ChatPollResult r;
  const Json* cursor = field(object, "cursor");
  // Checked first, and it also catches input that is not an object, since `field` finds nothing
  // there.
  if (!cursor || !cursor->is_number_integer())
    throw ChatParseError(QStringLiteral("Missing or malformed poll cursor: ") + toQString(object));
  r.cursor = cursor->get<qint64>();
  if (const Json* rows = present(object, "messages")) {
    if (!rows->is_array()) throw ChatTypeError("messages", "list", *rows);
    for (const Json& row : *rows) {
      // Each row is parsed on its own: of three rows with a bad second one, the first and third
      // are kept in order and the second leaves its failure text in droppedRows. The cursor is
      // kept as received either way.
      try {
        r.messages.push_back(ChatMessage::fromJson(row));
      } catch (...) {
        r.droppedRows << chatFailureText(std::current_exception());
      }
    }
  }
  const Json* session = field(object, "session");
  // The session is not optional. A missing key is passed on as null, which
  // ChatSessionStatus::fromJson refuses, so the whole poll result fails even if its messages were
  // read.
  r.session = ChatSessionStatus::fromJson(session ? *session : Json());
  r.policy = policyOf(object);
  return r;
}

// All or nothing: one malformed element throws and no messages are returned, in contrast to the
// rows of a poll.
std::vector<ChatMessage> chatMessagesFromJson(const Json& list) {
  if (!list.is_array()) throw ChatTypeError("messages", "list", list);
  std::vector<ChatMessage> out;
  out.reserve(list.size());
  for (const Json& element : list) out.push_back(ChatMessage::fromJson(element));
  return out;
}

// Follows the same rule as the message list: the first bad session ends the read with its
// exception.
std::vector<ChatSession> chatSessionsFromJson(const Json& list) {
  if (!list.is_array()) throw ChatTypeError("sessions", "list", list);
  std::vector<ChatSession> out;
  out.reserve(list.size());
  for (const Json& element : list) out.push_back(ChatSession::fromJson(element));
  return out;
}

}  // namespace app
