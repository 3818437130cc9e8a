#pragma once
// What the conversation shows, made from the controller's message list: one ChatViewItem per
// shown message (author label, display text, send status, quote preview, rating target), and
// the rows of the conversation (buildChatRows): the items interleaved with date separators,
// agent-joined notices, session-closed entries, skipped-session markers and the load-earlier
// and awaiting-reply markers.

#include "chat_records.h"
#include "chat_texts.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace app {

// A message or a session that can be rated.
struct FeedbackTarget {
  qint64 id = 0;
  bool isSession = false;
  bool operator==(const FeedbackTarget&) const = default;
};
inline size_t qHash(const FeedbackTarget& t, size_t seed = 0) {
  return ::qHash(t.id, seed) ^ (t.isSession ? 0x9e3779b9u : 0u);
}

// A quoted message as shown.
struct QuotePreview {
  qint64 id = 0;
  QString authorLabel;
  QString snippet;
  bool deleted = false;
  std::optional<qint64> sessionId;
  bool canJump = false;
  bool fromOtherSession = false;
  std::optional<QDateTime> createdAt;
  bool operator==(const QuotePreview&) const = default;
};

struct ChatViewItem {
  QString id;  // the message id in decimal (negative for the customer's unsent messages)
  QString authorLabel;
  QString text;  // the deleted text for a deleted message
  QDateTime createdAt;
  bool isStaff = false;  // "agent" or "ai"
  std::optional<qint64> sessionId;
  std::optional<QString> authorType;
  MessageStatus status = MessageStatus::sent;
  std::vector<ChatAttachment> attachments;  // empty for a deleted message
  bool edited = false;
  bool deleted = false;
  std::optional<QuotePreview> quote;
  std::optional<FeedbackTarget> feedbackTarget;  // AI answers with a server id
  std::optional<ChatFeedback> feedback;          // the target's effective feedback
  bool operator==(const ChatViewItem&) const = default;
};

// An ended session known to the page.
struct ChatSessionView {
  qint64 sessionId = 0;
  std::optional<QDateTime> endedAt;
  std::optional<QString> endedByType;
  std::optional<ChatFeedback> feedback;
  bool hasCustomerMessages = false;  // set in sessionViewList only
  bool operator==(const ChatSessionView&) const = default;
};

// Sessions not loaded between two loaded ones.
struct SkippedSessions {
  int count = 0;
  qint64 firstSessionId = 0;
  bool operator==(const SkippedSessions&) const = default;
};

struct SessionClosedEntry {
  ChatSessionView view;
  bool followedDirectly = false;  // the next session follows at once (the new-session divider)
  std::optional<QString> dateLabel;
  bool operator==(const SessionClosedEntry&) const = default;
};

// One row of the conversation. `kind` says which of the fields holds its data.
struct ChatRow {
  enum class Kind {
    loadEarlier,      // the load-earlier marker
    skippedSessions,  // `skipped`
    sessionClosed,    // `closed`
    dateSeparator,    // `text`
    agentJoined,      // `text`
    message,          // `item`: the index of the item in the list given to buildChatRows
    awaitingReply     // the awaiting-reply marker
  };
  Kind kind = Kind::message;
  QString text;
  static ChatRow of(Kind kind) {
    ChatRow row;
    row.kind = kind;
    return row;
  }
  SkippedSessions skipped;
  SessionClosedEntry closed;
  qsizetype item = -1;
  bool operator==(const ChatRow&) const = default;
};

// How long the awaiting-reply marker stands after the customer's last sent message.
inline constexpr qint64 kAwaitingReplyMs = 30000;

// "wendle_ai", "wendle_you" or "wendle_customer", else "wendle_agent", as texts.
QString chatAuthorLabel(const ChatStrings& texts, const std::optional<QString>& type, bool you);
QString quoteSnippet(const ChatStrings& texts, const std::optional<QString>& content,
                     bool hasAttachments, bool deleted, bool truncated);

// "wendle_today", "wendle_yesterday", else chatDateText, by the local date of `now`.
QString chatDateLabel(const ChatStrings& texts, const QDateTime& time, const QDateTime& now);
QString chatDateText(const ChatStrings& texts, const QDateTime& time, const QDateTime& now);

// The rows of the conversation at `now` (the clock's time).
std::vector<ChatRow> buildChatRows(const std::vector<ChatViewItem>& items, bool sessionEnded,
                                   const QHash<qint64, SkippedSessions>& skipped,
                                   const std::vector<ChatSessionView>& sessionViews,
                                   bool hasEarlier, const ChatStrings& texts, const QDateTime& now);

}  // namespace app
