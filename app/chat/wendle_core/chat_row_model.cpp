/*
 * Turns the chat's rows into what a QML list reads: a key that says which row is which, and a map
 * of view data built on each read. setEntries compares the keys that chatRowKey defines and
 * reports one middle block of removed and inserted rows, plus the kept rows whose data changed.
 * data() answers from entries_, going through rowData to the message, attachment, quote and rating
 * maps. The labels come from texts_, whose setter signals nothing, so the texts belong in place
 * before the rows that show them.
 */
#include "chat_row_model.h"

#include "chat_attachments.h"
#include "chat_view_texts.h"

#include "app/core/clock.h"

#include <QHash>
#include <QUrl>

namespace app {

int documentIconGlyph(const QString& extension) {
  switch (documentIconFor(extension)) {
    case DocumentIcon::pdf:
      return chaticons::kPdf;
    case DocumentIcon::text:
      return chaticons::kTextDocument;
    case DocumentIcon::spreadsheet:
      return chaticons::kSpreadsheet;
    case DocumentIcon::slides:
      return chaticons::kSlides;
    case DocumentIcon::archive:
      return chaticons::kArchive;
    case DocumentIcon::generic:
      break;
  }
  return chaticons::kFile;
}

// Each kind has its own prefix or fixed word, so an equal key also means an equal kind. The fixed
// words "earlier" and "awaiting" keep the keys unique only while there is at most one such row.
// `item` is read for message rows alone, `next` for date and agent-joined rows; both may be null.
QString chatRowKey(const ChatRow& row, const ChatViewItem* item, const ChatViewItem* next) {
  switch (row.kind) {
    case ChatRow::Kind::loadEarlier:
      return QStringLiteral("earlier");
    case ChatRow::Kind::skippedSessions:
      return QStringLiteral("skipped:") + QString::number(row.skipped.firstSessionId);
    case ChatRow::Kind::sessionClosed:
      return QStringLiteral("closed:") + QString::number(row.closed.view.sessionId);
    case ChatRow::Kind::dateSeparator:
      // The day is the local one of the next message: 23:30 UTC is keyed by the following day at
      // UTC+1. The row's text serves only when no message follows.
      return QStringLiteral("date:") +
             (next ? next->createdAt.toLocalTime().date().toString(Qt::ISODate) : row.text);
    case ChatRow::Kind::agentJoined:
      return QStringLiteral("joined:") + (next ? next->id : QString());
    case ChatRow::Kind::message:
      return QStringLiteral("m:") + (item ? item->id : QString());
    case ChatRow::Kind::awaitingReply:
      return QStringLiteral("awaiting");
  }
  return {};
}

ChatRowModel::ChatRowModel(QObject* parent) : QAbstractListModel(parent) {}

// A valid parent asks for the children of a row, and a flat list has none.
int ChatRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QHash<int, QByteArray> ChatRowModel::roleNames() const {
  return {{KindRole, "kind"}, {KeyRole, "key"}, {RowRole, "row"}};
}

namespace {

QString kindName(ChatRow::Kind kind) {
  switch (kind) {
    case ChatRow::Kind::loadEarlier:
      return QStringLiteral("loadEarlier");
    case ChatRow::Kind::skippedSessions:
      return QStringLiteral("skippedSessions");
    case ChatRow::Kind::sessionClosed:
      return QStringLiteral("sessionClosed");
    case ChatRow::Kind::dateSeparator:
      return QStringLiteral("dateSeparator");
    case ChatRow::Kind::agentJoined:
      return QStringLiteral("agentJoined");
    case ChatRow::Kind::message:
      return QStringLiteral("message");
    case ChatRow::Kind::awaitingReply:
      return QStringLiteral("awaitingReply");
  }
  return {};
}

QString statusName(MessageStatus s) { return memberName(s); }

}  // namespace

QVariant ChatRowModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ChatRowEntry& e = entries_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KindRole:
      return kindName(e.row.kind);
    case KeyRole:
      return e.key;
    case RowRole:
      return rowData(e);
    default:
      return {};
  }
}

// The "m:" must stay the same as in chatRowKey. It also keeps an id from matching the "joined:"
// row that holds the same id.
int ChatRowModel::indexOfMessage(const QString& id) const {
  const QString key = QStringLiteral("m:") + id;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return static_cast<int>(i);
  return -1;
}

// With keys A B C D replaced by A X C D, the prefix is 1 and the suffix 2: row 1 is removed, a new
// row 1 inserted, and A, C and D are only compared for changed data. A row that moved inside the
// middle block counts as removed and inserted.
void ChatRowModel::setEntries(std::vector<ChatRowEntry> next) {
  const std::size_t n = entries_.size();
  const std::size_t m = next.size();
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && entries_[prefix].key == next[prefix].key) ++prefix;
  std::size_t suffix = 0;
  // The limits stop the suffix from claiming a row the prefix already holds. Going from A to A A,
  // the prefix takes one row, the old list has none left for the suffix, and one row is inserted
  // at 1.
  while (suffix < n - prefix && suffix < m - prefix &&
         entries_[n - 1 - suffix].key == next[m - 1 - suffix].key)
    ++suffix;

  // Rows that stay and differ: reported in runs.
  auto changedRuns = [&](std::size_t oldFrom, std::size_t newFrom, std::size_t length) {
    std::vector<std::pair<int, int>> runs;
    for (std::size_t i = 0; i < length; ++i) {
      // Whole entries are compared, so a change of loading, canReply or the reason entry counts
      // too.
      if (entries_[oldFrom + i] == next[newFrom + i]) continue;
      // Runs hold indexes of the new list, both ends included: rows differing at 2, 3 and 5 give
      // {2, 3} and {5, 5}.
      const int at = static_cast<int>(newFrom + i);
      if (!runs.empty() && runs.back().second == at - 1)
        runs.back().second = at;
      else
        runs.push_back({at, at});
    }
    return runs;
  };
  // Both comparisons must run here, while entries_ still has its old rows.
  const auto prefixRuns = changedRuns(0, 0, prefix);
  const auto suffixRuns = changedRuns(n - suffix, m - suffix, suffix);

  const int removeFrom = static_cast<int>(prefix);
  // The end is inclusive. The conversion to int comes before the subtraction, so an empty old list
  // gives -1 and skips the removal, where an unsigned 0 - 1 would wrap to a huge number.
  const int removeTo = static_cast<int>(n - suffix) - 1;
  const int insertTo = static_cast<int>(m - suffix) - 1;
  if (removeTo >= removeFrom) {
    // The erase stays between the begin and end calls, which tell the views before and after. Both
    // blocks start right after the prefix, so the removal leaves the insertion point where it was.
    beginRemoveRows({}, removeFrom, removeTo);
    entries_.erase(entries_.begin() + removeFrom, entries_.begin() + removeTo + 1);
    endRemoveRows();
  }
  if (insertTo >= removeFrom) {
    beginInsertRows({}, removeFrom, insertTo);
    // Only the middle rows are moved out of `next`; its kept rows are still whole for the loop
    // below.
    entries_.insert(entries_.begin() + removeFrom,
                    std::make_move_iterator(next.begin() + removeFrom),
                    std::make_move_iterator(next.begin() + insertTo + 1));
    endInsertRows();
  }
  // The kept rows take their new data last, when the list has its final length and the runs'
  // indexes fit it.
  for (const auto& runs : {prefixRuns, suffixRuns})
    for (const auto& [from, to] : runs) {
      for (int i = from; i <= to; ++i)
        entries_[static_cast<std::size_t>(i)] = std::move(next[static_cast<std::size_t>(i)]);
      // Key and kind are the same as before, so only the view data is reported.
      Q_EMIT dataChanged(index(from), index(to), {RowRole});
    }
  if (n != m) Q_EMIT countChanged();
}

QVariantMap ChatRowModel::rowData(const ChatRowEntry& e) const {
  switch (e.row.kind) {
    case ChatRow::Kind::loadEarlier:
      return {{QStringLiteral("loading"), e.loading},
              {QStringLiteral("label"),
               chatText(texts_, QStringLiteral("wendle_load_earlier_messages"))}};
    case ChatRow::Kind::skippedSessions:
      return {{QStringLiteral("loading"), e.loading},
              {QStringLiteral("count"), e.row.skipped.count},
              {QStringLiteral("firstSessionId"), e.row.skipped.firstSessionId},
              {QStringLiteral("label"),
               chatText(texts_, QStringLiteral("wendle_load_next_session"),
                        {{QStringLiteral("count"), QString::number(e.row.skipped.count)}})}};
    case ChatRow::Kind::sessionClosed: {
      const ChatSessionView& view = e.row.closed.view;
      QVariantMap out{{QStringLiteral("sessionId"), view.sessionId},
                      {QStringLiteral("text"), sessionClosedText(texts_, e.row.closed)},
                      {QStringLiteral("newSession"), e.row.closed.followedDirectly},
                      {QStringLiteral("newSessionText"),
                       chatText(texts_, QStringLiteral("wendle_new_session"))}};
      // Without customer messages the map has no `rating` field at all, which QML reads as
      // undefined.
      if (view.hasCustomerMessages) {
        const QString prompt =
            chatText(texts_, view.feedback ? QStringLiteral("wendle_feedback_thanks_msg")
                                           : QStringLiteral("wendle_session_rating_prompt"));
        out.insert(QStringLiteral("rating"),
                   ratingData({view.sessionId, true}, view.feedback, prompt, e.reason));
      }
      return out;
    }
    case ChatRow::Kind::dateSeparator:
    case ChatRow::Kind::agentJoined:
      return {{QStringLiteral("text"), e.row.text}};
    case ChatRow::Kind::message:
      return messageData(e);
    case ChatRow::Kind::awaitingReply:
      return {{QStringLiteral("label"), e.awaitingLabel}};
  }
  return {};
}

QVariantMap ChatRowModel::messageData(const ChatRowEntry& e) const {
  // A message entry must carry its item, as it is dereferenced without a test.
  const ChatViewItem& item = *e.item;
  const bool hasText = !item.text.isEmpty();
  // A plain text on its way is sending but not uploading. The flag goes to each attachment, which
  // then shows no size and cannot be opened.
  const bool uploading = item.status == MessageStatus::sending && !item.attachments.empty();
  QVariantList attachments;
  for (const ChatAttachment& a : item.attachments) attachments << attachmentData(a, uploading);
  // A deleted message shows no edited mark and offers no copy, even when it still has text. An
  // absent quote or rating is an invalid QVariant, undefined in QML, so a view can test the field
  // itself.
  QVariantMap out{
      {QStringLiteral("id"), item.id},
      {QStringLiteral("authorLabel"), item.authorLabel},
      {QStringLiteral("text"), item.text},
      {QStringLiteral("hasText"), hasText},
      {QStringLiteral("timeText"), formatMessageTime(texts_, item.createdAt.toLocalTime())},
      {QStringLiteral("isStaff"), item.isStaff},
      {QStringLiteral("status"), statusName(item.status)},
      {QStringLiteral("edited"), item.edited && !item.deleted},
      {QStringLiteral("editedText"),
       chatText(texts_, QStringLiteral("wendle_edited")) + QStringLiteral(" · ")},
      {QStringLiteral("retryText"), chatText(texts_, QStringLiteral("wendle_send_message_retry"))},
      {QStringLiteral("deleted"), item.deleted},
      {QStringLiteral("uploading"), uploading},
      {QStringLiteral("canRetry"), item.status == MessageStatus::failed},
      {QStringLiteral("canReply"), e.canReply},
      {QStringLiteral("canCopy"), !item.deleted && hasText},
      {QStringLiteral("attachments"), attachments},
      {QStringLiteral("quote"), item.quote ? QVariant(quoteData(*item.quote)) : QVariant()},
      {QStringLiteral("rating"),
       item.feedbackTarget ? QVariant(ratingData(*item.feedbackTarget, item.feedback, {}, e.reason))
                           : QVariant()}};
  return out;
}

// A picked image with id -1 that isOpenable accepts gets its path as imageUrl and can be shown,
// yet canOpen stays false, since that is kept for service attachments.
QVariantMap ChatRowModel::attachmentData(const ChatAttachment& a, bool uploading) const {
  // A type text other than "video" and "file" is treated as an image, an unknown one included.
  const QString kind = a.fileType == QLatin1String("video")  ? QStringLiteral("video")
                       : a.fileType == QLatin1String("file") ? QStringLiteral("file")
                                                             : QStringLiteral("image");
  const bool loadable = a.isOpenable();
  const bool local = a.id < 0;
  const QString name = a.fileName.value_or(QStringLiteral("File"));
  const QString extension = nameExtension(name);
  const bool https = loadable && !local;
  return {{QStringLiteral("id"), a.id},
          {QStringLiteral("kind"), kind},
          {QStringLiteral("url"), a.fileUrl},
          {QStringLiteral("loadable"), loadable},
          // What an image view loads: a service image over https, or the picked file itself;
          // anything else shows the broken-image box.
          {QStringLiteral("imageUrl"), loadable ? a.fileUrl : QString()},
          {QStringLiteral("local"), local},
          {QStringLiteral("name"), name},
          {QStringLiteral("extension"), extension},
          {QStringLiteral("icon"), documentIconGlyph(extension)},
          {QStringLiteral("sizeText"), uploading ? QString() : formatFileSize(a.fileSize)},
          {QStringLiteral("canOpen"), !uploading && https},
          {QStringLiteral("uploading"), uploading}};
}

// The title is worked out against the current time on each read. A missing session id goes out as
// an invalid QVariant, not as 0.
QVariantMap ChatRowModel::quoteData(const QuotePreview& q) const {
  return {{QStringLiteral("id"), q.id},
          {QStringLiteral("sessionId"), q.sessionId ? QVariant(*q.sessionId) : QVariant()},
          {QStringLiteral("title"), quoteTitle(texts_, q, false, clock().now())},
          {QStringLiteral("snippet"), q.snippet},
          {QStringLiteral("deleted"), q.deleted},
          {QStringLiteral("canJump"), q.canJump}};
}

// Serves message and session ratings alike, so targetId means nothing without isSession beside it.
// An empty rating text means that none has been given.
QVariantMap ChatRowModel::ratingData(const FeedbackTarget& target,
                                     const std::optional<ChatFeedback>& value,
                                     const QString& prompt, const ChatReasonState& reason) const {
  const QString rating = value ? memberName(value->rating) : QString();
  return {{QStringLiteral("targetId"), target.id},
          {QStringLiteral("isSession"), target.isSession},
          {QStringLiteral("rating"), rating},
          {QStringLiteral("prompt"), prompt},
          {QStringLiteral("reasonOpen"), reason.open},
          {QStringLiteral("reasonText"), reason.text},
          {QStringLiteral("reasonFocus"), reason.wantsFocus},
          {QStringLiteral("helpfulTip"), chatText(texts_, QStringLiteral("wendle_rate_helpful"))},
          {QStringLiteral("notHelpfulTip"),
           chatText(texts_, QStringLiteral("wendle_rate_not_helpful"))}};
}

}  // namespace app
