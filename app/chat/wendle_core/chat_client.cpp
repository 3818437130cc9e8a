/*
 * Fills a message store from two sides: the client fetches pages on request, and the poller adds
 * what is new on a timer. connect() must come first, since it sets the chat that the other calls
 * need and starts the poller only after the first page is stored. Client and poller share the set
 * of loaded sessions, which decides which polled messages are kept. Since the object may be
 * destroyed or closed at each co_await, the code checks a QPointer and the disposed or generation
 * state before it writes anything.
 */
#include "chat_client.h"

#include "chat_logging.h"

#include "app/core/clock.h"

#include <algorithm>

namespace app {

namespace {
const QString kDisposed = QStringLiteral("Client disposed. Build a new one.");
constexpr Milliseconds kDegradedInterval{30000};
// Compared with ">", so the fifth failure in a row is the one that degrades the poller.
constexpr int kFailuresBeforeDegraded = 4;
}  // namespace

// ---- ChatMessageStore

ChatMessageStore::ChatMessageStore(QObject* parent)
    : QObject(parent), snapshot_(std::make_shared<const std::vector<ChatMessage>>()) {}

// Copies the list into a new immutable snapshot, so a receiver that still holds an earlier one
// never sees it change.
void ChatMessageStore::publish() {
  snapshot_ = std::make_shared<const std::vector<ChatMessage>>(messages_);
  Q_EMIT messagesChanged(snapshot_);
}

void ChatMessageStore::upsert(const std::vector<ChatMessage>& messages) {
  if (closed_ || messages.empty()) return;
  for (const ChatMessage& m : messages) {
    auto it = indexById_.constFind(m.id);
    if (it != indexById_.constEnd()) {
      messages_[static_cast<std::size_t>(*it)] = m;
    } else {
      // The index is taken before the push, so it is the position the message is about to get. A
      // second message with the same id in this batch then replaces the first.
      indexById_.insert(m.id, static_cast<qsizetype>(messages_.size()));
      messages_.push_back(m);
    }
  }
  publish();
}

// Messages already held keep their present content, unlike in upsert, so an older page cannot
// overwrite a newer state.
void ChatMessageStore::insertOlder(const std::vector<ChatMessage>& messages) {
  if (closed_) return;
  bool added = false;
  for (const ChatMessage& m : messages) {
    if (indexById_.contains(m.id)) continue;
    // A placeholder that makes a repeated id within the batch count as known; the real positions
    // are written after the sort.
    indexById_.insert(m.id, -1);
    messages_.push_back(m);
    added = true;
  }
  if (!added) return;
  std::stable_sort(messages_.begin(), messages_.end(),
                   [](const ChatMessage& a, const ChatMessage& b) { return a.id < b.id; });
  // Sorting moves the messages, so the old positions are void. With 201 and 202 held and 101 and
  // 102 added, 201 moves from position 0 to 2.
  indexById_.clear();
  for (std::size_t i = 0; i < messages_.size(); ++i)
    indexById_.insert(messages_[i].id, static_cast<qsizetype>(i));
  publish();
}

void ChatMessageStore::setChat(const QString& chat) {
  if (closed_) return;
  chat_ = chat;
  Q_EMIT chatChanged(chat);
}

void ChatMessageStore::setSessionStatus(const ChatSessionStatus& status) {
  if (closed_) return;
  lastStatus_ = status;
  Q_EMIT statusChanged(status);
}

void ChatMessageStore::reportError(const QString& failureText) {
  if (closed_) return;
  Q_EMIT errorReported(failureText);
}

// Only announced, not kept here; a listener that connects later has to read the state from the
// poller.
void ChatMessageStore::setDegraded(bool degraded) {
  if (closed_) return;
  Q_EMIT degradedChanged(degraded);
}

void ChatMessageStore::close() {
  if (closed_) return;
  // Set before the signal, so that a slot which writes to the store in response is already
  // ignored.
  closed_ = true;
  Q_EMIT closed();
}

// ---- ChatPoller

ChatPoller::ChatPoller(std::shared_ptr<ChatApi> api, ChatMessageStore* store,
                       std::shared_ptr<QSet<qint64>> loadedSessions, Milliseconds defaultInterval,
                       QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      store_(store),
      loadedSessions_(std::move(loadedSessions)),
      defaultInterval_(defaultInterval) {}

void ChatPoller::start(const QString& chat, const QString& session) {
  if (disposed_) return;
  chat_ = chat;
  session_ = session;
  bool ok = false;
  const qint64 parsed = session.toLongLong(&ok);
  // A session text that is not a number leaves no lower bound, and filterBatch then relies on its
  // other conditions.
  startSession_ = ok ? std::optional<qint64>(parsed) : std::nullopt;
  cursor_.reset();
  failures_ = 0;
  running_ = true;
  if (timer_) timer_->stop();
  // A new generation makes timers and requests of an earlier start recognise themselves as
  // outdated.
  ++generation_;
  schedule(generation_);
}

// Takes effect when the timer is next armed; a wait already running keeps its length.
void ChatPoller::setInterval(std::optional<Milliseconds> interval) {
  if (interval) interval_ = interval;
}

Milliseconds ChatPoller::effectiveInterval() const {
  const Milliseconds base = interval_.value_or(defaultInterval_);
  // Degrading only lengthens the wait: a base of 5 s becomes 30 s, a base of 60 s stays 60 s.
  return degraded_ ? std::max(base, kDegradedInterval) : base;
}

// One round of the loop: poll, then arm the timer, whose timeout calls this again. Arming only
// after the poll has ended keeps slow requests from piling up.
QCoro::Task<> ChatPoller::schedule(int generation) {
  QPointer<ChatPoller> self(this);
  co_await pollOnce();
  if (!self || !running_ || generation != generation_) co_return;
  arm(generation);
}

void ChatPoller::arm(int generation) {
  if (!timer_) {
    timer_ = clock().createTimer(this);
    timer_->setSingleShot(true);
  }
  // The timer is reused, and the old connection holds the generation of its own round; left in
  // place, the slots would add up with each arming.
  QObject::disconnect(timer_, &ClockTimer::timeout, this, nullptr);
  QObject::connect(timer_, &ClockTimer::timeout, this, [this, generation] {
    if (running_ && generation == generation_) schedule(generation);
  });
  timer_->start(effectiveInterval());
}

// Keeps a message that is already stored, has no session, belongs to the starting session or a
// later one, or belongs to a loaded session. Starting at session 12, a message of session 9 is
// dropped until session 9 has been loaded, while one of session 13 passes.
std::vector<ChatMessage> ChatPoller::filterBatch(const std::vector<ChatMessage>& messages) const {
  std::vector<ChatMessage> kept;
  kept.reserve(messages.size());
  for (const ChatMessage& m : messages) {
    const bool keep = (store_ && store_->contains(m.id)) || !m.chatSessionId ||
                      (startSession_ && *m.chatSessionId >= *startSession_) ||
                      loadedSessions_->contains(*m.chatSessionId);
    if (keep) kept.push_back(m);
  }
  return kept;
}

// Exceptions are caught and counted here, so the loop in schedule() goes on after a failed
// request.
QCoro::Task<> ChatPoller::pollOnce() {
  if (polling_) co_return;
  polling_ = true;
  if (!chat_) {
    polling_ = false;
    co_return;
  }
  QPointer<ChatPoller> self(this);
  auto api = api_;
  const QString chat = *chat_;
  const int generation = generation_;
  // A stop or a new start while the request was out: its answer is not this poll's to use.
  auto superseded = [&] { return !chat_ || generation != generation_; };
  std::exception_ptr failure;
  try {
    const std::optional<qint64> cursor = cursor_;
    // The session is sent only while there is no cursor, that is until the first poll has
    // succeeded; after that the cursor alone marks the place.
    const std::optional<QString> session = cursor ? std::nullopt : session_;
    ChatPollResult result = co_await api->poll(chat, cursor, session);
    // Must come before superseded(), which reads members of this object.
    if (!self) co_return;
    if (superseded()) {
      polling_ = false;
      co_return;
    }
    if (!result.droppedRows.isEmpty())
      store_->reportError(QStringLiteral("ParseException: dropped poll rows: ") +
                          result.droppedRows.join(QStringLiteral("; ")));
    // Applied before the timer is armed again, so a changed interval already governs the next
    // wait.
    if (result.policy) setInterval(result.policy->interval);
    store_->setSessionStatus(result.session);
    store_->upsert(filterBatch(result.messages));
    const QString newSession = QString::number(result.session.sessionId);
    const bool inBatch =
        std::any_of(result.messages.begin(), result.messages.end(), [&](const ChatMessage& m) {
          return m.chatSessionId && *m.chatSessionId == result.session.sessionId;
        });
    if (session_ && *session_ != newSession && !inBatch) {
      // The chat moved to another session: its messages so far, in one page.
      std::vector<ChatMessage> page = co_await api->fetchMessages(chat, newSession);
      if (!self) co_return;
      if (superseded()) {
        polling_ = false;
        co_return;
      }
      store_->upsert(page);
    }
    // Cursor and session move on only after the page fetch above has succeeded. If that fails, the
    // next poll repeats the same cursor and notices the session change again; messages delivered
    // twice just replace themselves by id.
    cursor_ = result.cursor;
    session_ = newSession;
    failures_ = 0;
    if (degraded_) {
      degraded_ = false;
      store_->setDegraded(false);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The failure of an abandoned request is neither counted nor reported.
  if (failure && superseded()) {
    polling_ = false;
    co_return;
  }
  if (failure) {
    ++failures_;
    const QString text = chatFailureText(failure);
    qCDebug(lcChat).noquote() << "chat poll failed:" << chatFailureLogText(failure);
    if (store_) store_->reportError(text);
    // The second condition limits the announcement to one per degraded spell, though later
    // failures are still counted.
    if (failures_ > kFailuresBeforeDegraded && !degraded_) {
      degraded_ = true;
      if (store_) store_->setDegraded(true);
    }
  }
  polling_ = false;
}

void ChatPoller::stop() {
  disposed_ = true;
  running_ = false;
  if (timer_) timer_->stop();
  polling_ = false;
  // Together with the cleared chat, this makes a request still in flight drop its answer when it
  // returns.
  ++generation_;
  chat_.reset();
  session_.reset();
  cursor_.reset();
  degraded_ = false;
  failures_ = 0;
}

// ---- ChatClient

ChatClient::ChatClient(ChatClientConfig config, QObject* parent)
    : QObject(parent), loadedSessions_(std::make_shared<QSet<qint64>>()) {
  // Read before config is moved into the API object on the next line.
  const Milliseconds interval = config.pollInterval;
  api_ = std::make_shared<ChatApi>(std::move(config));
  store_ = new ChatMessageStore(this);
  poller_ = new ChatPoller(api_, store_, loadedSessions_, interval, this);
}

ChatClient::~ChatClient() { poller_->stop(); }

// The methods calling this are coroutines, so the exception is stored in their task and reaches
// the caller when it awaits that task.
QString ChatClient::requireChat(const char* failure) const {
  if (!store_->chat()) throw ChatStateError(QString::fromLatin1(failure));
  return *store_->chat();
}

QCoro::Task<ChatConnectResult> ChatClient::connect() {
  if (disposed_) throw ChatStateError(kDisposed);
  QPointer<ChatClient> self(this);
  auto api = api_;
  ChatConnectResult result = co_await api->connect();
  // The result is still returned after a close, but nothing more is stored and the poller is not
  // started.
  if (!self || disposed_) co_return result;
  const QString chat = QString::number(result.chatId);
  store_->setChat(chat);
  std::vector<ChatMessage> page = co_await fetchPage(chat, result.sessionId, 1);
  if (!self || disposed_) co_return result;
  store_->upsert(page);
  loadedSessions_->insert(result.sessionId);
  if (result.hasOlderSessions) {
    try {
      std::vector<ChatSession> sessions = co_await api->fetchSessions(chat);
      if (!self || disposed_) co_return result;
      sessions_ = std::move(sessions);
    } catch (...) {
      if (!self || disposed_) co_return result;
      // A missing session list does not fail the connect. Messages and polling still work, but
      // earlier sessions cannot be reached, as sessions_ stays empty.
      store_->reportError(chatFailureText(std::current_exception()));
    }
  }
  if (result.policy) poller_->setInterval(result.policy->interval);
  poller_->start(chat, QString::number(result.sessionId));
  co_return result;
}

QCoro::Task<ChatSessionStatusInfo> ChatClient::sessionStatus() {
  if (disposed_) throw ChatStateError(kDisposed);
  auto api = api_;
  co_return co_await api->sessionStatus();
}

// Chat is taken by value so that it outlives the suspension, and the local copy of api_ keeps the
// API object alive if the client is destroyed meanwhile.
QCoro::Task<std::vector<ChatMessage>> ChatClient::fetchPage(QString chat, qint64 session,
                                                            int page) {
  QPointer<ChatClient> self(this);
  auto api = api_;
  const QString sessionText = QString::number(session);
  const std::optional<int> pageNumber = page;
  const std::optional<int> limit = kPageSize;
  std::vector<ChatMessage> messages =
      co_await api->fetchMessages(chat, sessionText, pageNumber, limit);
  if (self) {
    pageBySession_.insert(session, page);
    // A page with fewer than 100 messages is the session's last. A session of exactly 100 is
    // recognised only when its second page comes back empty.
    if (messages.size() < static_cast<std::size_t>(kPageSize)) completeSessions_.insert(session);
  }
  co_return messages;
}

QCoro::Task<std::optional<ChatSession>> ChatClient::loadSession(qint64 session) {
  const QString chat = requireChat("Not connected.");
  if (loadedSessions_->contains(session)) co_return std::nullopt;
  QPointer<ChatClient> self(this);
  std::vector<ChatMessage> page = co_await fetchPage(chat, session, 1);
  if (!self || disposed_) co_return std::nullopt;
  store_->insertOlder(page);
  // Marked only after the fetch, so a failed load can be tried again.
  loadedSessions_->insert(session);
  for (const ChatSession& s : sessions_)
    if (s.id == session) co_return s;
  co_return std::nullopt;
}

// Takes the smallest session id as the oldest.
std::optional<qint64> ChatClient::oldestLoadedSession() const {
  if (loadedSessions_->isEmpty()) return std::nullopt;
  return *std::min_element(loadedSessions_->cbegin(), loadedSessions_->cend());
}

// Relies on sessions_ running from oldest to newest: with 4, 7, 9 the one before 7 is 4. The first
// entry and an id not in the list give none.
std::optional<qint64> ChatClient::previousSessionOf(qint64 oldest) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i)
    if (sessions_[i].id == oldest)
      return i == 0 ? std::nullopt : std::optional(sessions_[i - 1].id);
  return std::nullopt;
}

bool ChatClient::hasEarlier() const {
  const auto oldest = oldestLoadedSession();
  if (!oldest) return false;
  return !(completeSessions_.contains(*oldest) && !previousSessionOf(*oldest));
}

QCoro::Task<bool> ChatClient::loadEarlier() {
  const std::optional<QString> chat = store_->chat();
  const std::optional<qint64> oldest = oldestLoadedSession();
  if (!chat || !oldest) co_return false;
  QPointer<ChatClient> self(this);
  if (!completeSessions_.contains(*oldest)) {
    // Pages count from 1, and the default 0 makes page 1 the next one for a session with no page
    // recorded.
    const int next = pageBySession_.value(*oldest, 0) + 1;
    std::vector<ChatMessage> page = co_await fetchPage(*chat, *oldest, next);
    if (!self || disposed_) co_return false;
    store_->insertOlder(page);
    // An empty page means the session had ended exactly on a full page, so the search goes on to
    // the previous session within the same call.
    if (!page.empty()) co_return true;
  }
  if (const auto previous = previousSessionOf(*oldest)) {
    std::optional<ChatSession> loaded = co_await loadSession(*previous);
    co_return loaded.has_value();
  }
  co_return false;
}

QCoro::Task<> ChatClient::sendText(QString content, QString clientId,
                                   std::optional<qint64> replyTo) {
  const QString chat = requireChat("Not connected. Call connect() before sendMessage().");
  auto api = api_;
  co_await api->sendText(chat, content, clientId, replyTo);
}

QCoro::Task<> ChatClient::sendWithFiles(QString clientId, QStringList filePaths,
                                        std::optional<qint64> replyTo,
                                        std::optional<QString> content) {
  const QString chat = requireChat("Not connected. Call connect() before sending.");
  auto api = api_;
  co_await api->sendMessage(chat, clientId, filePaths, replyTo, content);
}

QCoro::Task<> ChatClient::endSession() {
  const QString chat = requireChat("Not connected. Call connect() before endSession().");
  auto api = api_;
  co_await api->endSession(chat);
}

QCoro::Task<> ChatClient::rateSession(qint64 session, std::optional<ChatFeedback> feedback) {
  const QString chat = requireChat("Not connected.");
  auto api = api_;
  const QString sessionText = QString::number(session);
  co_await api->setSessionFeedback(chat, sessionText, feedback);
}

QCoro::Task<> ChatClient::rateMessage(qint64 message, std::optional<ChatFeedback> feedback) {
  const QString chat = requireChat("Not connected.");
  QPointer<ChatClient> self(this);
  auto api = api_;
  const QString messageText = QString::number(message);
  co_await api->setMessageFeedback(chat, messageText, feedback);
  if (!self || disposed_) co_return;
  // Holding the snapshot keeps the list being iterated alive while upsert publishes a new one. A
  // message that is not in the store needs no update.
  const auto snapshot = store_->snapshot();
  for (const ChatMessage& m : *snapshot) {
    if (m.id != message) continue;
    const std::vector<ChatMessage> changed{m.withFeedback(feedback)};
    store_->upsert(changed);
    break;
  }
}

namespace {
// A free function that holds only a QPointer to the store, so it can finish after the client is
// gone. A failure of the awaited task is swallowed, because the store has to close either way.
QCoro::Task<> closeStoreAfter(QCoro::Task<> after, QPointer<ChatMessageStore> store) {
  try {
    co_await std::move(after);
  } catch (...) {
  }
  if (store) store->close();
}
}  // namespace

void ChatClient::close(std::optional<QCoro::Task<>> after) {
  // Set first, so that requests returning from now on see it and leave the store alone, even while
  // it stays open waiting for the given task.
  disposed_ = true;
  poller_->stop();
  if (!after) {
    store_->close();
    return;
  }
  closeStoreAfter(std::move(*after), QPointer<ChatMessageStore>(store_));
}

}  // namespace app
