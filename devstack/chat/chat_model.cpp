/*
 * Holds one deployment's chat data in memory and writes it out as JSON. Records sit in tables by
 * id and refer to each other by id: a customer leads to a chat, a chat lists its sessions, and a
 * message names its chat, session and attachments. The add and start methods take the next number,
 * store the record and return a reference to the stored one. Changes to messages become visible as
 * events only when the caller also calls recordEvent, whose rising numbers serve as the cursor.
 */
#include "chat_model.h"

#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace devstack::chat {

namespace {

// A quote carries at most this many characters of the quoted text.
constexpr qsizetype kPreviewLength = 100;

}  // namespace

// An unset time becomes null, which is how open sessions and unedited or undeleted messages show
// their missing times. Others are written in UTC with milliseconds.
Json timeJson(const QDateTime& t) {
  if (!t.isValid()) return Json();
  return ss(t.toUTC().toString(Qt::ISODateWithMs));
}

// The kind follows the text after the last dot, without regard to case, and not the bytes:
// "Photo.JPG" is an image, while "a.tar.gz" has the suffix "gz" and is a file.
QString fileTypeOf(const QString& fileName) {
  const QString ext = QFileInfo(fileName).suffix().toLower();
  static const QStringList images = {QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                     QStringLiteral("png"), QStringLiteral("gif"),
                                     QStringLiteral("webp")};
  static const QStringList videos = {QStringLiteral("mp4"), QStringLiteral("mov"),
                                     QStringLiteral("avi"), QStringLiteral("mkv"),
                                     QStringLiteral("webm")};
  if (images.contains(ext)) return QStringLiteral("image");
  if (videos.contains(ext)) return QStringLiteral("video");
  return QStringLiteral("file");
}

QByteArray contentTypeOf(const QString& fileName) {
  // This table is separate from the lists in fileTypeOf, so a new format may need an entry in
  // both. An unlisted suffix, or none, falls back to the generic binary type.
  const QString ext = QFileInfo(fileName).suffix().toLower();
  static const std::map<QString, QByteArray> types = {
      {QStringLiteral("jpg"), "image/jpeg"},      {QStringLiteral("jpeg"), "image/jpeg"},
      {QStringLiteral("png"), "image/png"},       {QStringLiteral("gif"), "image/gif"},
      {QStringLiteral("webp"), "image/webp"},     {QStringLiteral("mp4"), "video/mp4"},
      {QStringLiteral("mov"), "video/quicktime"}, {QStringLiteral("webm"), "video/webm"},
      {QStringLiteral("pdf"), "application/pdf"}, {QStringLiteral("txt"), "text/plain"},
      {QStringLiteral("zip"), "application/zip"}, {QStringLiteral("csv"), "text/csv"}};
  const auto it = types.find(ext);
  return it == types.end() ? QByteArray("application/octet-stream") : it->second;
}

// Invalidates every pointer and reference handed out before. filesBase is kept. The counters
// restart, so ids repeat after a reset: the first chat is 1, its first session 101, the first
// message 1001. Event numbers start at 1, which leaves 0 free to mean no event yet.
void Deployment::clear() {
  customers.clear();
  tokens.clear();
  chats.clear();
  chatByCustomer.clear();
  sessions.clear();
  messages.clear();
  attachments.clear();
  events.clear();
  nextChat_ = 1;
  nextSession_ = 101;
  nextMessage_ = 1001;
  nextAttachment_ = 5001;
  nextSeq_ = 1;
}

Chat* Deployment::chatOf(const QString& externalId) {
  const auto it = chatByCustomer.find(externalId);
  return it == chatByCustomer.end() ? nullptr : chatById(it->second);
}

// Returns the customer's one chat, made on first use. The new chat is entered in both tables,
// because chatOf goes from customer to id and from id to chat.
Chat& Deployment::chatFor(const QString& externalId) {
  if (Chat* c = chatOf(externalId)) return *c;
  Chat chat;
  chat.id = nextChat_++;
  chat.externalId = externalId;
  chatByCustomer[externalId] = chat.id;
  // The table receives a copy, and the reference returned is to that copy, so later changes reach
  // the stored chat.
  return chats[chat.id] = chat;
}

Chat* Deployment::chatById(qint64 id) {
  const auto it = chats.find(id);
  return it == chats.end() ? nullptr : &it->second;
}

// Sessions are appended as they start, so the last id is the newest. It is returned even if it has
// ended; callers test isActive() themselves.
Session* Deployment::currentSession(const Chat& chat) {
  if (chat.sessions.empty()) return nullptr;
  return &sessions.at(chat.sessions.back());
}

// Does not end the session before it; the caller does that first when one is still active.
Session& Deployment::startSession(Chat& chat, const QDateTime& now) {
  Session s;
  s.id = nextSession_++;
  s.chatId = chat.id;
  s.createdAt = now;
  chat.sessions.push_back(s.id);
  return sessions[s.id] = s;
}

void Deployment::endSession(Session& session, const QString& byType, const Json& byId,
                            const QDateTime& now) {
  session.endedAt = now;
  session.endedByType = byType;
  session.endedBy = byId;
}

// The caller chooses a session that belongs to this chat; the two ids are stored without a
// comparison. No event is recorded here, so the chat's cursor stands still until recordEvent is
// called.
Message& Deployment::addMessage(Chat& chat, const Session& session, const QString& authorType,
                                const Json& authorId, std::optional<QString> content,
                                const QDateTime& now) {
  Message m;
  m.id = nextMessage_++;
  m.chatId = chat.id;
  m.sessionId = session.id;
  m.authorType = authorType;
  m.authorId = authorId;
  m.content = std::move(content);
  m.createdAt = now;
  return messages[m.id] = m;
}

// The message has to be the stored one and not a copy, since its list of attachment ids is
// extended here and messageJson reads that list. The file type is worked out from the name, while
// the content type is the caller's.
Attachment& Deployment::addAttachment(Message& message, const QString& fileName,
                                      QByteArray contentType, QByteArray bytes,
                                      const QDateTime& now) {
  Attachment a;
  a.id = nextAttachment_++;
  a.messageId = message.id;
  a.fileType = fileTypeOf(fileName);
  a.fileName = fileName;
  a.contentType = std::move(contentType);
  a.bytes = std::move(bytes);
  a.createdAt = now;
  message.attachments.push_back(a.id);
  return attachments[a.id] = a;
}

// One counter numbers the events of all chats in the deployment, so a single chat sees gaps.
// Events for chats 1, 2 and 1 get 1, 2 and 3; latestSeq is then 3 for chat 1 and 2 for chat 2.
void Deployment::recordEvent(const Message& message, const QString& kind) {
  events.push_back(Event{nextSeq_++, message.chatId, message.id, kind});
}

qint64 Deployment::latestSeq(qint64 chatId) const {
  // Numbers only grow along the list, so the first match from the back is the chat's highest.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->chatId == chatId) return it->seq;
  return 0;
}

// The pointers lead into the message table and nothing is copied, so they must not be kept past
// clear(). Deleted messages are included.
std::vector<const Message*> Deployment::sessionMessages(qint64 sessionId) const {
  std::vector<const Message*> out;
  for (const auto& [id, m] : messages)
    if (m.sessionId == sessionId) out.push_back(&m);
  return out;
}

// Lets a caller recognise a message the client has sent before. The id is matched within one chat
// only. It should not be empty, as an empty one matches messages that carry no client id.
const Message* Deployment::findByClientId(qint64 chatId, const QString& clientId) const {
  for (const auto& [id, m] : messages)
    if (m.chatId == chatId && m.clientId == clientId) return &m;
  return nullptr;
}

Json Deployment::attachmentJson(const Attachment& a) const {
  // The name is joined on after arg() has filled in the id, so percent signs from the encoding are
  // not taken for place markers. Id 5001 with "a b.txt" gives /files/5001/a%20b.txt after the
  // base.
  return Json{{"id", a.id},
              {"message_id", a.messageId},
              {"file_type", ss(a.fileType)},
              {"file_url", ss(filesBase + QStringLiteral("/files/%1/").arg(a.id) +
                              QString::fromUtf8(QUrl::toPercentEncoding(a.fileName)))},
              {"file_name", ss(a.fileName)},
              {"file_size", a.bytes.size()},
              {"created_at", timeJson(a.createdAt)}};
}

Json Deployment::replyPreviewJson(qint64 id) const {
  const auto it = messages.find(id);
  // A quoted message that cannot be found gives null, while the quoting message still carries its
  // id. The preview holds no quote of its own, so a chain of replies does not nest.
  if (it == messages.end()) return Json();
  const Message& m = it->second;
  const bool deleted = m.deletedAt.isValid();
  Json content;
  bool truncated = false;
  if (m.content && !deleted) {
    // A text of exactly 100 units stays whole; 101 are cut to 100 and marked truncated. QString
    // counts UTF-16 units, so an emoji can take two. A deleted text is null and not marked
    // truncated.
    truncated = m.content->size() > kPreviewLength;
    content = ss(truncated ? m.content->left(kPreviewLength) : *m.content);
  }
  return Json{{"id", m.id},
              {"chat_session_id", m.sessionId},
              {"created_at", timeJson(m.createdAt)},
              {"author_type", ss(m.authorType)},
              {"author_id", m.authorId},
              {"content", content},
              {"truncated", truncated},
              {"has_attachments", !deleted && !m.attachments.empty()},
              {"deleted_at", timeJson(m.deletedAt)}};
}

Json Deployment::messageJson(const Message& m, const QString& event) const {
  // A deleted message keeps its place and its times; its text and files are gone.
  const bool deleted = m.deletedAt.isValid();
  Json files = Json::array();
  if (!deleted)
    for (qint64 id : m.attachments) files.push_back(attachmentJson(attachments.at(id)));
  Json j = {{"id", m.id},
            {"chat_id", m.chatId},
            {"chat_session_id", m.sessionId},
            {"author_type", ss(m.authorType)},
            {"author_id", m.authorId},
            {"content", m.content && !deleted ? Json(ss(*m.content)) : Json()},
            {"created_at", timeJson(m.createdAt)},
            {"attachments", files},
            {"client_id", m.clientId.isEmpty() ? Json() : Json(ss(m.clientId))},
            {"edited_at", timeJson(m.editedAt)},
            {"deleted_at", timeJson(m.deletedAt)}};
  // This member is left out when no event is given, unlike the optional members around it, which
  // are present as null.
  if (!event.isEmpty()) j["event"] = ss(event);
  j["reply_to_message_id"] = m.replyTo ? Json(*m.replyTo) : Json();
  j["reply_to"] = m.replyTo ? replyPreviewJson(*m.replyTo) : Json();
  j["is_system"] = m.isSystem;
  j["feedback"] = m.feedback;
  return j;
}

Json Deployment::sessionJson(const Session& s) const {
  return Json{{"id", s.id},
              {"chat_id", s.chatId},
              {"is_active", s.isActive()},
              {"created_at", timeJson(s.createdAt)},
              {"ended_at", timeJson(s.endedAt)},
              {"ended_by_type", s.endedByType.isEmpty() ? Json() : Json(ss(s.endedByType))},
              {"ended_by", s.endedBy},
              {"welcome_sent", s.welcomeSent},
              {"feedback", s.feedback}};
}

Json Deployment::sessionBlock(const Chat& chat) const {
  // A chat without sessions gets the same members as one with them. Session ids start at 101, so 0
  // cannot be mistaken for a real session.
  if (chat.sessions.empty())
    return Json{{"is_active", false},
                {"session_id", 0},
                {"ended_at", Json()},
                {"ended_by_type", Json()},
                {"feedback", Json()}};
  const Session& s = sessions.at(chat.sessions.back());
  return Json{{"is_active", s.isActive()},
              {"session_id", s.id},
              {"ended_at", timeJson(s.endedAt)},
              {"ended_by_type", s.endedByType.isEmpty() ? Json() : Json(ss(s.endedByType))},
              {"feedback", s.feedback}};
}

Json Deployment::describe() const {
  Json customersOut = Json::array();
  for (const auto& [id, c] : customers)
    customersOut.push_back(Json{{"external_id", ss(c.externalId)},
                                {"customer_token", ss(c.customerToken)},
                                {"login_state", ss(c.loginState)},
                                {"name", ss(c.name)},
                                {"email", ss(c.email)},
                                {"device", ss(c.device)},
                                {"platform", ss(c.platform)},
                                {"brand", ss(c.brand)},
                                {"metadata", c.metadata}});
  Json tokensOut = Json::array();
  for (const auto& [bearer, t] : tokens)
    tokensOut.push_back(Json{{"token", ss(bearer)},
                             {"external_id", ss(t.externalId)},
                             {"expires_at", timeJson(t.expiresAt)}});
  Json chatsOut = Json::array();
  for (const auto& [id, c] : chats) {
    Json sessionsOut = Json::array();
    for (qint64 sid : c.sessions) {
      Json s = sessionJson(sessions.at(sid));
      // Replaces nothing in sessionJson but adds a count, in which deleted messages are included.
      s["messages"] = sessionMessages(sid).size();
      sessionsOut.push_back(std::move(s));
    }
    // "cursor" is the number of the chat's latest event, or 0 before the first.
    chatsOut.push_back(Json{{"id", c.id},
                            {"external_id", ss(c.externalId)},
                            {"cursor", latestSeq(c.id)},
                            {"sessions", sessionsOut}});
  }
  return Json{{"files_base", ss(filesBase)},
              {"customers", customersOut},
              {"tokens", tokensOut},
              {"chats", chatsOut}};
}

}  // namespace devstack::chat
