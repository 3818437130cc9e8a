#pragma once
// The view model of the chat page. It decides what the page shows (loading, the start
// prompt, an error, or the conversation), turns the client's message snapshots into the
// page's list and view items, sends the customer's messages with optimistic local copies and
// per-message send states, keeps every ended session, loads older messages and skipped
// sessions, ends the session, and runs the feedback (thumbs up or down, with an optional
// reason) on AI answers and ended sessions. It owns one ChatClient for its whole life.
//
// Every change is followed by changed() (nothing once closed). The page reads the state
// through the accessors and hands rows to its views with buildChatRows (chat_view_items.h)
// over items(), sessionViewList(), skippedSessionGaps() and hasEarlier().

#include "chat_client.h"
#include "chat_config.h"
#include "chat_view_items.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class AsyncEvent;
class ClockTimer;

// A file picked for the next message.
struct PickedAttachment {
  QString name;
  QString path;
  AttachmentType type = AttachmentType::file;
};

// A message sent or being sent that the service has not echoed yet.
struct OutgoingMessage {
  QString clientId;
  QString content;  // trimmed, may be empty
  QStringList filePaths;
  QDateTime createdAt;
  std::optional<qint64> replyToMessageId;

  OutgoingMessage copyWith(std::optional<QDateTime> createdAt, bool dropReply) const;
};

// The chat error of a failure (transport, the service's codes and statuses, anything else).
ChatError chatErrorFromException(const std::exception_ptr& failure);

class ChatController : public QObject {
  Q_OBJECT
 public:
  // How long a feedback accepted by the service shows over what polls still carry.
  static constexpr qint64 kFeedbackPendingMs = 6000;
  // How long closing waits for feedback requests in flight.
  static constexpr qint64 kCloseWaitMs = 5000;

  ChatController(ChatConfig config, ChatStrings texts, QObject* parent = nullptr);
  ~ChatController() override;

  // Life.
  QCoro::Task<> start();
  QCoro::Task<> startChat();
  QCoro::Task<> retryConnect();
  // Marks the controller closed, stops polling, and closes the store once the feedback in
  // flight ended (at most 5 s).
  void close();

  // Sending.
  QCoro::Task<> sendMessage(std::vector<PickedAttachment> files,
                            std::optional<qint64> replyToMessageId, QString text);
  QCoro::Task<> retrySend(QString localId);

  // Sessions.
  QCoro::Task<bool> loadSession(qint64 sessionId);
  QCoro::Task<QuoteJump> jumpToQuote(qint64 messageId, std::optional<qint64> sessionId);
  QCoro::Task<> loadEarlier();
  bool hasEarlier() const;
  // Throws the failure of the request to the caller (the page shows it).
  QCoro::Task<> endSession();
  std::vector<ChatSessionView> sessionViewList() const;
  QHash<qint64, SkippedSessions> skippedSessionGaps() const;

  // Feedback.
  void rate(FeedbackTarget target, FeedbackRating rating, std::optional<ChatFeedback> current);
  void submitFeedback(FeedbackTarget target, std::optional<ChatFeedback> feedback);
  void submitFeedbackReason(FeedbackTarget target);
  void skipFeedbackReason(FeedbackTarget target);
  void setFeedbackReason(FeedbackTarget target, const QString& text);
  void clearReasonFocus(FeedbackTarget target);
  void clearReasonEntry(FeedbackTarget target);
  bool isReasonOpen(FeedbackTarget target, const std::optional<ChatFeedback>& feedback) const;
  bool wantsReasonFocus(FeedbackTarget target) const { return reasonFocus_.contains(target); }
  QString feedbackReason(FeedbackTarget target) const;
  std::optional<ChatFeedback> effectiveFeedback(FeedbackTarget target,
                                                const std::optional<ChatFeedback>& record) const;

  // The quote preview of a message for a reply; none for an unknown, deleted or unsent one.
  std::optional<QuotePreview> replyPreviewFor(const QString& idText) const;
  // The controller's one-shot toast (a chat text key), cleared by taking it.
  std::optional<QString> takeToastKey();

  // State.
  bool isLoading() const { return loading_; }
  bool showStartPrompt() const { return showStartPrompt_; }
  const std::optional<QString>& startPrompt() const { return startPrompt_; }
  const std::optional<ChatError>& error() const { return error_; }
  bool sessionEnded() const { return sessionEnded_; }
  bool isEnding() const { return ending_; }
  const std::optional<qint64>& loadingSession() const { return loadingSession_; }
  bool isLoadingEarlier() const { return loadingEarlier_; }
  bool isDegraded() const { return degraded_; }
  const std::optional<QString>& lastResponderType() const { return lastResponderType_; }
  const std::vector<ChatMessage>& messages() const { return messages_; }
  const std::vector<ChatViewItem>& items() const { return items_; }
  std::optional<MessageStatus> sendStatus(qint64 localId) const;
  bool hasPendingSend(qint64 localId) const { return pendingSends_.count(localId) != 0; }
  const ChatStrings& texts() const { return texts_; }
  const ChatConfig& config() const { return config_; }
  ChatClient* client() const { return client_; }
  bool isClosed() const { return closed_; }
  // Until when the awaiting-reply marker stands (none while it does not); a timer makes the
  // controller notify when it goes.
  std::optional<QDateTime> awaitingReplyUntil() const;

 Q_SIGNALS:
  void changed();

 private:
  struct Pending {
    QDateTime until;
    std::optional<ChatFeedback> value;
  };

  QCoro::Task<> connect();
  QCoro::Task<> deliver(qint64 localId, OutgoingMessage outgoing);
  QCoro::Task<> runFeedback(FeedbackTarget target, std::optional<ChatFeedback> feedback,
                            int generation, std::shared_ptr<AsyncEvent> before,
                            std::shared_ptr<AsyncEvent> done);
  QCoro::Task<> sendFeedback(FeedbackTarget target, std::optional<ChatFeedback> feedback);
  void subscribe();
  void unsubscribe();
  void onStoreMessages(ChatMessageStore::Snapshot batch);
  void onSessionStatus(const ChatSessionStatus& status);
  void upsertSessionView(const ChatSession& session);
  void rebuildViewItems();
  std::optional<QuotePreview> quotePreviewOf(const ChatMessage& m,
                                             const QHash<qint64, const ChatMessage*>& byId) const;
  void dropReplyAfterConflict(qint64 localId);
  void refreshFeedback(bool failed = false);
  void reconcileReasonEntries();
  void armAwaitingTimer();
  void notifyIfOpen();

  ChatConfig config_;
  ChatStrings texts_;
  ChatClient* client_;

  std::map<qint64, MessageStatus> sendStatus_;
  std::map<qint64, OutgoingMessage> pendingSends_;
  QHash<FeedbackTarget, std::optional<ChatFeedback>> feedbackOverride_;
  QHash<FeedbackTarget, int> feedbackGeneration_;
  QHash<FeedbackTarget, std::shared_ptr<AsyncEvent>> feedbackInFlight_;
  QHash<FeedbackTarget, Pending> feedbackPending_;
  QHash<FeedbackTarget, QString> feedbackReason_;
  QSet<FeedbackTarget> reasonOpen_;
  QSet<FeedbackTarget> reasonFocus_;
  QHash<FeedbackTarget, std::optional<FeedbackRating>> lastServerRating_;

  std::vector<ChatMessage> messages_;
  std::vector<ChatViewItem> items_;
  // Ended sessions in the order they became known.
  std::vector<ChatSessionView> sessionViews_;
  qint64 nextLocalId_ = -1;
  bool closed_ = false;
  bool started_ = false;
  bool loading_ = true;
  bool showStartPrompt_ = false;
  std::optional<QString> startPrompt_;
  std::optional<ChatError> error_;
  bool sessionEnded_ = false;
  bool ending_ = false;
  std::optional<qint64> loadingSession_;
  bool loadingEarlier_ = false;
  bool degraded_ = false;
  std::optional<QString> lastResponderType_;
  std::optional<QString> toastKey_;
  QList<QMetaObject::Connection> subscriptions_;
  ClockTimer* awaitingTimer_ = nullptr;
};

}  // namespace app
