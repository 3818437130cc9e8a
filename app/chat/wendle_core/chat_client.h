#pragma once
// The chat component's connection to one chat. ChatClient connects the customer, loads
// message pages per session, keeps the session list and runs ChatPoller, which asks the
// service for news at an interval the service may set. What the client learns goes into
// ChatMessageStore, the ordered message list indexed by id, which announces each change by a
// signal. One client is built per chat page and closed with it; a closed client refuses
// further use, and requests in flight then finish without touching the store.

#include "chat_api.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class ClockTimer;

// The messages in arrival order (sorted by id once an older page was merged in), indexed by
// id. Every change emits one snapshot of the whole list; nothing is emitted once closed.
class ChatMessageStore : public QObject {
  Q_OBJECT
 public:
  using Snapshot = std::shared_ptr<const std::vector<ChatMessage>>;

  explicit ChatMessageStore(QObject* parent = nullptr);

  // Replaces indexed messages in place and appends the others.
  void upsert(const std::vector<ChatMessage>& messages);
  // Adds the messages not yet indexed, then sorts the whole list by id.
  void insertOlder(const std::vector<ChatMessage>& messages);
  void setChat(const QString& chat);
  void setSessionStatus(const ChatSessionStatus& status);
  void reportError(const QString& failureText);
  void setDegraded(bool degraded);
  void close();

  Snapshot snapshot() const { return snapshot_; }
  bool contains(qint64 id) const { return indexById_.contains(id); }
  const std::optional<QString>& chat() const { return chat_; }
  const std::optional<ChatSessionStatus>& lastStatus() const { return lastStatus_; }
  bool isClosed() const { return closed_; }

 Q_SIGNALS:
  void messagesChanged(app::ChatMessageStore::Snapshot messages);
  void errorReported(const QString& failureText);
  void chatChanged(const QString& chat);
  void statusChanged(const app::ChatSessionStatus& status);
  void degradedChanged(bool degraded);
  // The store closed (once); nothing is emitted after it.
  void closed();

 private:
  void publish();

  std::vector<ChatMessage> messages_;
  QHash<qint64, qsizetype> indexById_;
  Snapshot snapshot_;
  std::optional<QString> chat_;
  std::optional<ChatSessionStatus> lastStatus_;
  bool closed_ = false;
};

// Polls one chat: the first poll at once, each next one the interval after the previous one
// ended (never two in flight); five failures in a row make it degraded (at least 30 s between
// polls) until the next good poll.
class ChatPoller : public QObject {
  Q_OBJECT
 public:
  ChatPoller(std::shared_ptr<ChatApi> api, ChatMessageStore* store,
             std::shared_ptr<QSet<qint64>> loadedSessions, Milliseconds defaultInterval,
             QObject* parent = nullptr);

  void start(const QString& chat, const QString& session);
  // Replaces the interval only when one is given.
  void setInterval(std::optional<Milliseconds> interval);
  QCoro::Task<> pollOnce();
  Milliseconds effectiveInterval() const;
  std::vector<ChatMessage> filterBatch(const std::vector<ChatMessage>& messages) const;
  // Stopped for good: the timer cancelled, chat, session and cursor forgotten.
  void stop();

  bool isRunning() const { return running_; }
  bool isPolling() const { return polling_; }
  bool isDegraded() const { return degraded_; }
  int failures() const { return failures_; }
  const std::optional<qint64>& cursor() const { return cursor_; }
  const std::optional<QString>& session() const { return session_; }

 private:
  QCoro::Task<> schedule(int generation);
  void arm(int generation);

  std::shared_ptr<ChatApi> api_;
  QPointer<ChatMessageStore> store_;
  std::shared_ptr<QSet<qint64>> loadedSessions_;
  Milliseconds defaultInterval_;
  ClockTimer* timer_ = nullptr;
  std::optional<QString> chat_;
  std::optional<qint64> cursor_;
  std::optional<qint64> startSession_;
  std::optional<QString> session_;
  bool polling_ = false;
  bool running_ = false;
  int failures_ = 0;
  bool degraded_ = false;
  std::optional<Milliseconds> interval_;
  bool disposed_ = false;
  int generation_ = 0;
};

class ChatClient : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 100;

  explicit ChatClient(ChatClientConfig config, QObject* parent = nullptr);
  ~ChatClient() override;

  QCoro::Task<ChatConnectResult> connect();
  QCoro::Task<ChatSessionStatusInfo> sessionStatus();
  QCoro::Task<std::vector<ChatMessage>> fetchPage(QString chat, qint64 session, int page);
  // The session's entry of the list once its first page is in; none when it was loaded
  // already (nothing is asked then) or the list has no entry for it.
  QCoro::Task<std::optional<ChatSession>> loadSession(qint64 session);
  // Whether anything was loaded: the next page of the oldest loaded session, else the first
  // page of the session before it in the list.
  QCoro::Task<bool> loadEarlier();
  bool hasEarlier() const;
  QCoro::Task<> sendText(QString content, QString clientId, std::optional<qint64> replyTo);
  QCoro::Task<> sendWithFiles(QString clientId, QStringList filePaths,
                              std::optional<qint64> replyTo, std::optional<QString> content);
  QCoro::Task<> endSession();
  QCoro::Task<> rateSession(qint64 session, std::optional<ChatFeedback> feedback);
  QCoro::Task<> rateMessage(qint64 message, std::optional<ChatFeedback> feedback);

  // Marks the client disposed and stops polling at once; the store closes now, or once
  // `after` has ended in any way.
  void close(std::optional<QCoro::Task<>> after = std::nullopt);

  const std::vector<ChatSession>& sessions() const { return sessions_; }
  const QSet<qint64>& loadedSessions() const { return *loadedSessions_; }
  ChatMessageStore* store() const { return store_; }
  ChatPoller* poller() const { return poller_; }
  ChatApi& api() const { return *api_; }
  bool isDisposed() const { return disposed_; }

 private:
  std::optional<qint64> oldestLoadedSession() const;
  std::optional<qint64> previousSessionOf(qint64 oldest) const;
  QString requireChat(const char* failure) const;

  std::shared_ptr<ChatApi> api_;
  ChatMessageStore* store_;
  ChatPoller* poller_;
  std::vector<ChatSession> sessions_;
  std::shared_ptr<QSet<qint64>> loadedSessions_;
  QHash<qint64, int> pageBySession_;
  QSet<qint64> completeSessions_;
  bool disposed_ = false;
};

}  // namespace app

Q_DECLARE_METATYPE(app::ChatMessageStore::Snapshot)
