#pragma once
// The conversation's rows as a list model for the QML list: one entry per row of
// buildChatRows, with what the row shows besides its data (the spinners of loads in flight,
// whether a message can be replied to, the reason entry of a rating). An update is diffed by
// the rows' keys, so the list keeps its place and its built rows: rows that stay are changed
// in place, new ones inserted, gone ones removed. Each row's view data is made only when the
// list asks for it.

#include "chat_texts.h"
#include "chat_view_items.h"

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include <optional>
#include <vector>

namespace app {

// The reason entry of a rating row as the controller holds it.
struct ChatReasonState {
  bool open = false;
  bool wantsFocus = false;
  QString text;
  bool operator==(const ChatReasonState&) const = default;
};

struct ChatRowEntry {
  ChatRow row;  // a message row's item is in `item`
  std::optional<ChatViewItem> item;
  QString key;  // unique among the rows
  bool loading =
      false;  // the load-earlier row while loading, the skipped row of the loading session
  bool canReply = false;   // a message of a running session that is not deleted
  ChatReasonState reason;  // message and session-closed rows with a rating
  QString awaitingLabel;   // the awaiting-reply row
  bool operator==(const ChatRowEntry&) const = default;
};

class ChatRowModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat page")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Roles { KindRole = Qt::UserRole + 1, KeyRole, RowRole };

  explicit ChatRowModel(QObject* parent = nullptr);

  void setTexts(ChatStrings texts) { texts_ = std::move(texts); }

  // Replaces the rows: leading and trailing rows with the same keys stay (changed in place
  // where their data differs), the rows between are replaced.
  void setEntries(std::vector<ChatRowEntry> entries);
  const std::vector<ChatRowEntry>& entries() const { return entries_; }
  // The index of a message row, -1 when none.
  int indexOfMessage(const QString& id) const;

  int count() const { return static_cast<int>(entries_.size()); }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // The view data of a row, as the list gets it.
  QVariantMap rowData(const ChatRowEntry& entry) const;

 Q_SIGNALS:
  void countChanged();

 private:
  QVariantMap messageData(const ChatRowEntry& entry) const;
  QVariantMap attachmentData(const ChatAttachment& a, bool uploading) const;
  QVariantMap quoteData(const QuotePreview& quote) const;
  QVariantMap ratingData(const FeedbackTarget& target, const std::optional<ChatFeedback>& value,
                         const QString& prompt, const ChatReasonState& reason) const;

  std::vector<ChatRowEntry> entries_;
  ChatStrings texts_;
};

// The key of a row: message ids, days, sessions; agent-joined notices by the message they
// stand above.
QString chatRowKey(const ChatRow& row, const ChatViewItem* item, const ChatViewItem* next);

// The icon font's named code points of the chat's icons.
namespace chaticons {
inline constexpr int kSend = 0xE571;
inline constexpr int kAttach = 0xE0D4;
inline constexpr int kClose = 0xE16A;  // the dialogs' close
inline constexpr int kGallery = 0xE4A4;
inline constexpr int kVideo = 0xE6A6;
inline constexpr int kDocument = 0xE1E3;
inline constexpr int kPdf = 0xE4AE;
inline constexpr int kTextDocument = 0xF04A;
inline constexpr int kSpreadsheet = 0xE60F;
inline constexpr int kSlides = 0xE5B2;
inline constexpr int kArchive = 0xE0AD;
inline constexpr int kFile = 0xE33E;
inline constexpr int kBrokenImage = 0xE0F3;
inline constexpr int kPlay = 0xE4CB;
inline constexpr int kPlayCircle = 0xE4CC;
inline constexpr int kPause = 0xE47C;
inline constexpr int kError = 0xE237;
inline constexpr int kErrorOutline = 0xE239;
inline constexpr int kCheck = 0xE159;  // the success icon
inline constexpr int kThumbUp = 0xE66E;
inline constexpr int kThumbUpOutline = 0xF227;
inline constexpr int kThumbDown = 0xE66B;
inline constexpr int kThumbDownOutline = 0xF225;
inline constexpr int kSupport = 0xE62B;
inline constexpr int kForum = 0xE2A3;
inline constexpr int kJumpDown = 0xE098;
}  // namespace chaticons

int documentIconGlyph(const QString& extension);

// The chat's icons for the views (named code points of MaterialIcon).
class ChatIcons : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int send MEMBER send_ CONSTANT)
  Q_PROPERTY(int attach MEMBER attach_ CONSTANT)
  Q_PROPERTY(int close MEMBER close_ CONSTANT)
  Q_PROPERTY(int gallery MEMBER gallery_ CONSTANT)
  Q_PROPERTY(int video MEMBER video_ CONSTANT)
  Q_PROPERTY(int document MEMBER document_ CONSTANT)
  Q_PROPERTY(int file MEMBER file_ CONSTANT)
  Q_PROPERTY(int brokenImage MEMBER brokenImage_ CONSTANT)
  Q_PROPERTY(int play MEMBER play_ CONSTANT)
  Q_PROPERTY(int playCircle MEMBER playCircle_ CONSTANT)
  Q_PROPERTY(int pause MEMBER pause_ CONSTANT)
  Q_PROPERTY(int error MEMBER error_ CONSTANT)
  Q_PROPERTY(int errorOutline MEMBER errorOutline_ CONSTANT)
  Q_PROPERTY(int check MEMBER check_ CONSTANT)
  Q_PROPERTY(int thumbUp MEMBER thumbUp_ CONSTANT)
  Q_PROPERTY(int thumbUpOutline MEMBER thumbUpOutline_ CONSTANT)
  Q_PROPERTY(int thumbDown MEMBER thumbDown_ CONSTANT)
  Q_PROPERTY(int thumbDownOutline MEMBER thumbDownOutline_ CONSTANT)
  Q_PROPERTY(int support MEMBER support_ CONSTANT)
  Q_PROPERTY(int forum MEMBER forum_ CONSTANT)
  Q_PROPERTY(int jumpDown MEMBER jumpDown_ CONSTANT)
 public:
  using QObject::QObject;

 private:
  int send_ = chaticons::kSend, attach_ = chaticons::kAttach, close_ = chaticons::kClose;
  int gallery_ = chaticons::kGallery, video_ = chaticons::kVideo;
  int document_ = chaticons::kDocument, file_ = chaticons::kFile;
  int brokenImage_ = chaticons::kBrokenImage, play_ = chaticons::kPlay;
  int playCircle_ = chaticons::kPlayCircle, pause_ = chaticons::kPause;
  int error_ = chaticons::kError, errorOutline_ = chaticons::kErrorOutline;
  int check_ = chaticons::kCheck, thumbUp_ = chaticons::kThumbUp;
  int thumbUpOutline_ = chaticons::kThumbUpOutline, thumbDown_ = chaticons::kThumbDown;
  int thumbDownOutline_ = chaticons::kThumbDownOutline, support_ = chaticons::kSupport;
  int forum_ = chaticons::kForum, jumpDown_ = chaticons::kJumpDown;
};

}  // namespace app
