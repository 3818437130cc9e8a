/*
 * Turns the controller's messages into what the conversation shows. A batch from the store
 * replaces the message list, keeps the sends still pending at its end, and is then rebuilt into
 * view items with their quotes and rating targets. A separate pass, which touches no controller
 * state, walks such items once and puts separators, notices and markers between them. That pass
 * expects the items in display order, since each extra row depends on what came before it.
 */
#include "chat_view_items.h"

#include "chat_controller.h"

#include "app/core/clock.h"

#include <QSet>

namespace app {

namespace {

bool isStaffType(const std::optional<QString>& type) {
  return type && (*type == QLatin1String("agent") || *type == QLatin1String("ai"));
}

}  // namespace

QString chatAuthorLabel(const ChatStrings& texts, const std::optional<QString>& type, bool you) {
  // A missing type equals neither string, so it ends at the agent label, as an unknown type does.
  if (type == QLatin1String("ai")) return chatText(texts, QStringLiteral("wendle_ai"));
  if (type == QLatin1String("customer"))
    return chatText(texts, you ? QStringLiteral("wendle_you") : QStringLiteral("wendle_customer"));
  return chatText(texts, QStringLiteral("wendle_agent"));
}

QString quoteSnippet(const ChatStrings& texts, const std::optional<QString>& content,
                     bool hasAttachments, bool deleted, bool truncated) {
  // Checked first, so that a deleted message never shows its old text or its attachments in a
  // quote.
  if (deleted) return chatText(texts, QStringLiteral("wendle_message_deleted"));
  const QString trimmed = content.value_or(QString()).trimmed();
  // Text made only of white space counts as none and falls through to the attachment text.
  if (!trimmed.isEmpty()) return truncated ? trimmed + QStringLiteral("…") : trimmed;
  if (hasAttachments) return chatText(texts, QStringLiteral("wendle_quote_attachment"));
  return {};
}

QString chatDateText(const ChatStrings& texts, const QDateTime& time, const QDateTime& now) {
  const QDate date = time.toLocalTime().date();
  const bool sameYear = date.year() == now.toLocalTime().date().year();
  const QString month = QString::number(date.month());
  const QString monthName = chatText(
      texts,
      (sameYear ? QStringLiteral("wendle_month_short_") : QStringLiteral("wendle_month_")) + month);
  // All four values are passed to either pattern, so each language can order them as it likes and
  // leave some out. For a day in May, this year looks up wendle_month_short_5 and another year
  // wendle_month_5.
  return chatText(texts,
                  sameYear ? QStringLiteral("wendle_date_short") : QStringLiteral("wendle_date"),
                  {{QStringLiteral("year"), QString::number(date.year())},
                   {QStringLiteral("month"), month},
                   {QStringLiteral("monthName"), monthName},
                   {QStringLiteral("day"), QString::number(date.day())}});
}

QString chatDateLabel(const ChatStrings& texts, const QDateTime& time, const QDateTime& now) {
  const QDate date = time.toLocalTime().date();
  const QDate today = now.toLocalTime().date();
  if (date == today) return chatText(texts, QStringLiteral("wendle_today"));
  // Compares calendar days, not 24-hour spans: a message of 23:50 read at 00:10 is already
  // yesterday's. A date after today gets the plain date.
  if (date == today.addDays(-1)) return chatText(texts, QStringLiteral("wendle_yesterday"));
  return chatDateText(texts, time, now);
}

std::vector<ChatRow> buildChatRows(const std::vector<ChatViewItem>& items, bool sessionEnded,
                                   const QHash<qint64, SkippedSessions>& skipped,
                                   const std::vector<ChatSessionView>& sessionViews,
                                   bool hasEarlier, const ChatStrings& texts,
                                   const QDateTime& now) {
  // Points into sessionViews, so it holds only during this call.
  QHash<qint64, const ChatSessionView*> viewsById;
  for (const ChatSessionView& v : sessionViews) viewsById.insert(v.sessionId, &v);
  // Who answered first in each session, gathered ahead of the walk because a customer's opening
  // message needs it before the answer is reached.
  QHash<qint64, QString> firstStaffType;
  for (const ChatViewItem& item : items)
    if (item.sessionId && item.isStaff && !firstStaffType.contains(*item.sessionId))
      firstStaffType.insert(*item.sessionId, item.authorType.value_or(QString()));

  std::vector<ChatRow> rows;
  rows.reserve(items.size() + items.size() / 4 + 4);
  if (hasEarlier) rows.push_back(ChatRow::of(ChatRow::Kind::loadEarlier));

  std::optional<QDate> lastDay;
  // A closing row names its date only when the session ended on a later day than the last
  // separator: after a separator for 3 May, an end on 4 May gets a label and one on 3 May none. It
  // leaves lastDay alone, so the next message of 4 May still gets its separator.
  auto endLabel = [&](const std::optional<QDateTime>& t) -> std::optional<QString> {
    if (!t) return std::nullopt;
    if (!lastDay || t->toLocalTime().date() > *lastDay) return chatDateLabel(texts, *t, now);
    return std::nullopt;
  };
  auto closedRow = [&](const ChatSessionView& view, bool followedDirectly) {
    ChatRow row = ChatRow::of(ChatRow::Kind::sessionClosed);
    row.closed = {view, followedDirectly, endLabel(view.endedAt)};
    return row;
  };
  auto textRow = [](ChatRow::Kind kind, QString text) {
    ChatRow row = ChatRow::of(kind);
    row.text = std::move(text);
    return row;
  };
  const QString agentJoined = chatText(texts, QStringLiteral("wendle_agent_joined"));

  std::optional<QString> prevStaffType;
  bool sessionStart = true;
  std::optional<qint64> current;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ChatViewItem& item = items[i];
    const std::optional<qint64>& s = item.sessionId;
    // The skipped map is keyed by the session that comes after the gap.
    std::optional<SkippedSessions> gap;
    if (s) {
      auto it = skipped.constFind(*s);
      if (it != skipped.constEnd()) gap = *it;
    }
    // Items without a session id neither close a session nor open one. The closing row must come
    // before this item's separator, because its label is measured against the last day shown for
    // the old session.
    if (s && current && *s != *current) {
      if (const ChatSessionView* view = viewsById.value(*current))
        rows.push_back(closedRow(*view, !gap.has_value()));
      sessionStart = true;
      prevStaffType.reset();
    }
    // Holds only on entering the session, so the marker appears once; it also holds for the first
    // session in the list, where current is still empty.
    if (gap && s != current) {
      ChatRow row = ChatRow::of(ChatRow::Kind::skippedSessions);
      row.skipped = *gap;
      rows.push_back(row);
    }
    const QDate day = item.createdAt.toLocalTime().date();
    // Only a later day opens a separator; an item dated before the last one gets none.
    if (!lastDay || day > *lastDay) {
      rows.push_back(
          textRow(ChatRow::Kind::dateSeparator, chatDateLabel(texts, item.createdAt, now)));
      lastDay = day;
    }
    // When the customer writes first and an agent is the first to answer, the notice goes above
    // the customer's message. Clearing sessionStart keeps the agent's own message from adding a
    // second one: customer, agent gives notice, customer, agent.
    if (sessionStart && !item.isStaff && s) {
      if (firstStaffType.value(*s) == QLatin1String("agent"))
        rows.push_back(textRow(ChatRow::Kind::agentJoined, agentJoined));
      sessionStart = false;
    }
    if (item.isStaff && item.authorType) {
      const QString& t = *item.authorType;
      // The first answer of a session is announced only if it is an agent's and no customer
      // message came before it. Later, each change from AI to agent is announced, so AI, agent,
      // AI, agent gives two notices.
      if (!prevStaffType) {
        if (sessionStart && t == QLatin1String("agent"))
          rows.push_back(textRow(ChatRow::Kind::agentJoined, agentJoined));
        sessionStart = false;
      } else if (*prevStaffType != QLatin1String("agent") && t == QLatin1String("agent")) {
        rows.push_back(textRow(ChatRow::Kind::agentJoined, agentJoined));
      }
    }
    // Customer messages leave this alone, so agent, customer, agent brings no new notice.
    if (item.isStaff) prevStaffType = item.authorType;
    ChatRow row = ChatRow::of(ChatRow::Kind::message);
    row.item = static_cast<qsizetype>(i);
    rows.push_back(std::move(row));
    if (s) current = s;
  }
  // Closes the last session if it is among the views; a last item without a session id leaves this
  // row out.
  if (current && !items.empty() && items.back().sessionId)
    if (const ChatSessionView* view = viewsById.value(*current))
      rows.push_back(closedRow(*view, false));
  // The marker depends on `now`: 29,999 ms after the message it shows, at 30,000 it does not. The
  // rows must be built again for it to go away.
  if (!sessionEnded && !items.empty()) {
    const ChatViewItem& last = items.back();
    if (!last.isStaff && last.status == MessageStatus::sent &&
        last.createdAt.msecsTo(now) < kAwaitingReplyMs)
      rows.push_back(ChatRow::of(ChatRow::Kind::awaitingReply));
  }
  return rows;
}

// ---- the controller's message list and items

void ChatController::onStoreMessages(ChatMessageStore::Snapshot batch) {
  if (closed_) return;
  // A batch message with the client id of a pending send is that send come back, so the pending
  // entry is dropped and its local copy is not carried over below. Statuses whose local id is no
  // longer pending go with it.
  if (!pendingSends_.empty()) {
    QSet<QString> echoed;
    for (const ChatMessage& m : *batch)
      if (m.clientId) echoed.insert(*m.clientId);
    if (!echoed.isEmpty()) {
      for (auto it = pendingSends_.begin(); it != pendingSends_.end();)
        it = echoed.contains(it->second.clientId) ? pendingSends_.erase(it) : std::next(it);
      for (auto it = sendStatus_.begin(); it != sendStatus_.end();)
        it = pendingSends_.count(it->first) ? std::next(it) : sendStatus_.erase(it);
    }
  }
  std::vector<ChatMessage> next;
  next.reserve(batch->size() + pendingSends_.size());
  next.insert(next.end(), batch->begin(), batch->end());
  // Local messages have negative ids; those still pending are moved behind the batch, which is
  // fine as messages_ is replaced right after.
  for (ChatMessage& m : messages_)
    if (m.id < 0 && pendingSends_.count(m.id)) next.push_back(std::move(m));
  messages_ = std::move(next);
  reconcileReasonEntries();
  rebuildViewItems();
  // Reads items_, so it must follow rebuildViewItems. The newest staff item decides, and with no
  // staff item the type stays empty.
  lastResponderType_.reset();
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->isStaff) {
      lastResponderType_ = it->authorType;
      break;
    }
  notifyIfOpen();
}

// Prefers the loaded message over the preview sent along with the reply, field by field; with
// neither there is no quote. The customer's own quoted messages are labelled as "you".
std::optional<QuotePreview> ChatController::quotePreviewOf(
    const ChatMessage& m, const QHash<qint64, const ChatMessage*>& byId) const {
  if (!m.replyToMessageId) return std::nullopt;
  const ChatMessage* q = byId.value(*m.replyToMessageId);
  const ChatReplyPreview* p = m.replyTo ? &*m.replyTo : nullptr;
  if (!q && !p) return std::nullopt;
  QuotePreview out;
  out.id = *m.replyToMessageId;
  out.deleted = q ? q->deletedAt.has_value() : p->deletedAt.has_value();
  out.sessionId = q ? q->chatSessionId : p->chatSessionId;
  if (q)
    out.createdAt = q->createdAt;
  else
    out.createdAt = p->createdAt;
  const std::optional<QString> authorType = q ? q->authorType : p->authorType;
  out.authorLabel = chatAuthorLabel(texts_, authorType, true);
  const std::optional<QString> content = q ? q->content : p->content;
  const bool hasAttachments = q ? !q->attachments.empty() : p->hasAttachments;
  const bool truncated = q ? false : p->truncated;
  out.snippet = quoteSnippet(texts_, content, hasAttachments, out.deleted, truncated);
  // A jump is offered when the quoted message is loaded, or when its session is in the client's
  // list.
  if (q) {
    out.canJump = true;
  } else if (out.sessionId) {
    for (const ChatSession& s : client_->sessions())
      if (s.id == *out.sessionId) out.canJump = true;
  }
  // A quote without a session id never counts as from another session; one from session 7 in a
  // message of session 8 does.
  out.fromOtherSession = out.sessionId && out.sessionId != m.chatSessionId;
  return out;
}

void ChatController::rebuildViewItems() {
  // Points into messages_, which must not change until the items are built.
  QHash<qint64, const ChatMessage*> byId;
  byId.reserve(static_cast<qsizetype>(messages_.size()));
  for (const ChatMessage& m : messages_) byId.insert(m.id, &m);
  const QString deletedText = chatText(texts_, QStringLiteral("wendle_message_deleted"));
  const QString aiLabel = chatAuthorLabel(texts_, QStringLiteral("ai"), false);
  const QString customerLabel = chatAuthorLabel(texts_, QStringLiteral("customer"), false);
  const QString agentLabel = chatAuthorLabel(texts_, std::nullopt, false);
  std::vector<ChatViewItem> items;
  items.reserve(messages_.size());
  for (const ChatMessage& m : messages_) {
    const bool deleted = m.deletedAt.has_value();
    // Messages with nothing to show are left out, so an index into items_ is not an index into
    // messages_.
    if (!deleted && !m.content && m.attachments.empty()) continue;
    ChatViewItem item;
    item.id = QString::number(m.id);
    item.authorLabel = m.authorType == QLatin1String("ai")         ? aiLabel
                       : m.authorType == QLatin1String("customer") ? customerLabel
                                                                   : agentLabel;
    item.text = deleted ? deletedText : m.content.value_or(QString());
    item.createdAt = m.createdAt;
    item.isStaff = isStaffType(m.authorType);
    item.sessionId = m.chatSessionId;
    item.authorType = m.authorType;
    // Only local sends have an entry here; a message without one counts as sent.
    auto status = sendStatus_.find(m.id);
    item.status = status == sendStatus_.end() ? MessageStatus::sent : status->second;
    if (!deleted) item.attachments = m.attachments;
    item.edited = m.editedAt.has_value();
    item.deleted = deleted;
    item.quote = quotePreviewOf(m, byId);
    // Ratings need a server id, so local messages with their negative ids get no target.
    if (m.authorType == QLatin1String("ai") && !m.isSystem && !deleted && m.id > 0)
      item.feedbackTarget = FeedbackTarget{m.id, false};
    item.feedback = effectiveFeedback({m.id, false}, m.feedback);
    items.push_back(std::move(item));
  }
  items_ = std::move(items);
}

// Gives null for text that is no number, for unsent messages, and for messages that are deleted or
// not loaded. Neither the time nor fromOtherSession is set, so quoteTitle adds no date to it.
std::optional<QuotePreview> ChatController::replyPreviewFor(const QString& idText) const {
  bool ok = false;
  const qint64 id = idText.toLongLong(&ok);
  if (!ok || id < 0) return std::nullopt;
  for (const ChatMessage& m : messages_) {
    if (m.id != id || m.deletedAt) continue;
    QuotePreview out;
    out.id = id;
    out.authorLabel = chatAuthorLabel(texts_, m.authorType, true);
    out.snippet = quoteSnippet(texts_, m.content, !m.attachments.empty(), false, false);
    out.sessionId = m.chatSessionId;
    out.canJump = true;
    return out;
  }
  return std::nullopt;
}

// Does nothing, not even the toast, when the send is no longer pending. It changes messages_ only;
// items_ follows at the next rebuildViewItems.
void ChatController::dropReplyAfterConflict(qint64 localId) {
  auto pending = pendingSends_.find(localId);
  if (pending == pendingSends_.end()) return;
  pending->second = pending->second.copyWith(std::nullopt, true);
  for (ChatMessage& m : messages_) {
    if (m.id != localId) continue;
    // Copying chosen fields into a fresh message is what removes the quote: the reply id and its
    // preview are not copied and fall back to their defaults.
    ChatMessage plain;
    plain.id = m.id;
    plain.chatId = m.chatId;
    plain.content = m.content;
    plain.createdAt = m.createdAt;
    plain.attachments = m.attachments;
    plain.clientId = m.clientId;
    m = std::move(plain);
  }
  toastKey_ = QStringLiteral("wendle_quote_deleted_error_msg");
}

}  // namespace app
