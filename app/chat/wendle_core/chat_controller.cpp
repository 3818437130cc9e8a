/*
 * Drives the chat page from connecting to closing: store signals and the results of client
 * requests go into the member state, and notifyIfOpen then tells the page to read it again. start,
 * or startChat after the prompt, leads to connect, which attaches the store handlers. A sent
 * message is shown at once under a local id, and deliver later settles its send state. The
 * controller may be closed or deleted while a coroutine waits, so the request coroutines check a
 * QPointer and closed_ before they touch members again. Code that changes the view items must
 * rebuild them before notifying, since the awaiting-reply timer is computed from the last item.
 */
#include "chat_controller.h"

#include "chat_logging.h"

#include "app/core/async.h"
#include "app/core/clock.h"

#include <QUuid>

namespace app {

namespace {

// Waits for the events one after another, which takes as long as the slowest of them, whatever
// their order. The vector is taken by value so that the coroutine itself holds the shared events,
// even when the controller is gone.
QCoro::Task<> waitEach(std::vector<std::shared_ptr<AsyncEvent>> events) {
  for (const auto& event : events) co_await event->wait();
}

// The feedback requests in flight, for at most the close wait; running out ends the wait.
QCoro::Task<> waitForFeedback(std::vector<std::shared_ptr<AsyncEvent>> events) {
  QCoro::Task<> all = waitEach(std::move(events));
  co_await awaitWithin(std::move(all), Milliseconds(ChatController::kCloseWaitMs));
}

}  // namespace

// The closures keep copies of what they use, so they do not depend on the config passed by
// reference. usersBase calls baseUrl each time it runs and so gives the current base, not the one
// at construction; with no baseUrl set it yields the bare path.
ChatClientConfig chatClientConfigFrom(const ChatConfig& config) {
  ChatClientConfig c;
  auto base = config.baseUrl;
  c.usersBase = [base] { return (base ? base() : QString()) + QStringLiteral("/api/v1/users"); };
  auto fetch = config.tokenFetcher;
  const ChatCustomer customer = config.customer;
  c.tokenProvider = [fetch, customer] { return fetch(customer); };
  c.onUnauthorized = config.onUnauthorized;
  c.identity = {customer.externalId, customer.loginState, customer.name, customer.email};
  // Only the part before the first underscore is kept: "de_AT" becomes "de", while "de" and
  // "de-AT" pass unchanged.
  c.language = config.language.section(QLatin1Char('_'), 0, 0);
  c.metadataProvider = config.metadataProvider;
  c.httpClient = config.httpClient;
  return c;
}

// The client id stays the same in the copy, so a retry goes out under the id of the first attempt.
// An absent time leaves createdAt as it was.
OutgoingMessage OutgoingMessage::copyWith(std::optional<QDateTime> time, bool dropReply) const {
  OutgoingMessage copy = *this;
  if (time) copy.createdAt = *time;
  if (dropReply) copy.replyToMessageId.reset();
  return copy;
}

// A known code decides before the status does: INTERNAL_ERROR is retryable even with a 4xx status.
// Without a known code, a 404 gives the unknown kind and a 503 the retryable one. A null pointer
// or an exception of another type ends as the unexpected error.
ChatError chatErrorFromException(const std::exception_ptr& failure) {
  const ChatError unreachable{ChatErrorKind::retryable, QStringLiteral("wendle_unreachable")};
  const ChatError unexpected{ChatErrorKind::unknown, QStringLiteral("wendle_unexpected_error")};
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ChatTransportError&) {
    return unreachable;
  } catch (const ChatApiError& e) {
    const QString code = e.code().value_or(QString());
    if (code == QLatin1String("INTERNAL_ERROR")) return unreachable;
    if (code == QLatin1String("CHAT_BLOCKED"))
      return {ChatErrorKind::permanent, QStringLiteral("wendle_error_blocked_msg")};
    if (code == QLatin1String("UNAUTHORIZED") || code == QLatin1String("CUSTOMER_INACTIVE"))
      return {ChatErrorKind::permanent, QStringLiteral("wendle_error_inactive_msg")};
    return e.status() < 500 ? unexpected : unreachable;
  } catch (...) {
  }
  return unexpected;
}

// client_ is built from the member config_, which is declared before it and already filled; the
// parameter has been moved from by then. The client is a child of the controller, so QObject
// deletes it along with it.
ChatController::ChatController(ChatConfig config, ChatStrings texts, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      texts_(std::move(texts)),
      client_(new ChatClient(chatClientConfigFrom(config_), this)) {}

ChatController::~ChatController() {
  if (!closed_) close();
}

// Once closed, this neither emits nor arms the timer, so a late result cannot start the timer
// again.
void ChatController::notifyIfOpen() {
  if (closed_) return;
  armAwaitingTimer();
  Q_EMIT changed();
}

// ---- life

QCoro::Task<> ChatController::start() {
  // Set before the first wait, so a second call returns at once even while the status request is
  // still running.
  if (started_) co_return;
  started_ = true;
  QPointer<ChatController> self(this);
  std::optional<ChatSessionStatusInfo> info;
  try {
    info = co_await client_->sessionStatus();
  } catch (...) {
    qCDebug(lcChat).noquote() << "chat session status:"
                              << chatFailureLogText(std::current_exception());
  }
  if (!self || closed_) co_return;
  // Only an active session connects without asking. A failed status request leaves info empty and
  // ends at the start prompt too, just without a prompt text.
  if (info && info->active) {
    co_await connect();
    co_return;
  }
  showStartPrompt_ = true;
  startPrompt_ = info ? info->startPrompt : std::nullopt;
  loading_ = false;
  notifyIfOpen();
}

QCoro::Task<> ChatController::startChat() {
  // The prompt flag is also the guard: it is cleared before the wait, so a second tap does not
  // connect again.
  if (!showStartPrompt_) co_return;
  showStartPrompt_ = false;
  loading_ = true;
  notifyIfOpen();
  co_await connect();
}

QCoro::Task<> ChatController::retryConnect() {
  loading_ = true;
  error_.reset();
  notifyIfOpen();
  co_await connect();
}

// Dropping the old connections first keeps a retry from attaching the handlers twice, which would
// handle each snapshot twice. QObject::connect is written out because the class has its own
// connect, which hides the inherited one.
void ChatController::subscribe() {
  unsubscribe();
  ChatMessageStore* store = client_->store();
  subscriptions_ << QObject::connect(store, &ChatMessageStore::messagesChanged, this,
                                     &ChatController::onStoreMessages);
  subscriptions_ << QObject::connect(store, &ChatMessageStore::statusChanged, this,
                                     &ChatController::onSessionStatus);
  subscriptions_ << QObject::connect(store, &ChatMessageStore::degradedChanged, this,
                                     [this](bool degraded) {
                                       if (closed_ || degraded == degraded_) return;
                                       degraded_ = degraded;
                                       notifyIfOpen();
                                     });
  // Polling failures are not shown; they only lead to the degraded state.
  subscriptions_ << QObject::connect(store, &ChatMessageStore::errorReported, this,
                                     [](const QString&) {});
}

void ChatController::unsubscribe() {
  for (const auto& c : std::as_const(subscriptions_)) QObject::disconnect(c);
  subscriptions_.clear();
}

// The handlers are attached before the client connects, so that what the store emits in the
// meantime is not missed. A failed attempt detaches them again, even if the controller was closed
// during the wait; retryConnect then starts from a clean state.
QCoro::Task<> ChatController::connect() {
  QPointer<ChatController> self(this);
  subscribe();
  std::exception_ptr failure;
  try {
    co_await client_->connect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    if (closed_) co_return;
    for (const ChatSession& s : client_->sessions()) upsertSessionView(s);
    loading_ = false;
    notifyIfOpen();
    co_return;
  }
  unsubscribe();
  if (closed_) co_return;
  qCDebug(lcChat).noquote() << "chat connect failed:" << chatFailureLogText(failure);
  loading_ = false;
  error_ = chatErrorFromException(failure);
  notifyIfOpen();
}

void ChatController::close() {
  if (closed_) return;
  // Set before the rest of the teardown, so that handlers and coroutines resumed from here on see
  // the closed state.
  closed_ = true;
  std::vector<std::shared_ptr<AsyncEvent>> inFlight;
  // One event per target is enough: the map holds the event of the newest request, and that
  // request waits for the one before it.
  for (const auto& event : std::as_const(feedbackInFlight_)) inFlight.push_back(event);
  if (inFlight.empty())
    client_->close();
  else
    client_->close(waitForFeedback(std::move(inFlight)));
  unsubscribe();
  if (awaitingTimer_) awaitingTimer_->stop();
  // Detaches the receivers of changed(), whoever connected them.
  QObject::disconnect(this, &ChatController::changed, nullptr, nullptr);
}

// ---- stream handlers

void ChatController::onSessionStatus(const ChatSessionStatus& status) {
  if (closed_) return;
  sessionEnded_ = !status.isActive;
  // A session id of 0 names no session: such a status still sets sessionEnded_ but adds no view.
  if (!status.isActive && status.sessionId != 0) {
    // The whole view is replaced, so here the feedback carried by the status wins, unlike in
    // upsertSessionView.
    ChatSessionView view{status.sessionId, status.endedAt, status.endedByType, status.feedback};
    auto it = std::find_if(sessionViews_.begin(), sessionViews_.end(),
                           [&](const ChatSessionView& v) { return v.sessionId == view.sessionId; });
    if (it != sessionViews_.end())
      *it = view;
    else
      sessionViews_.push_back(view);
  }
  // Must follow the view update, because it reads the session's current rating from sessionViews_.
  reconcileReasonEntries();
  notifyIfOpen();
}

// Running sessions are left out. A known session keeps its place in the list and the feedback of
// its view, which sendFeedback may have changed since; only a new view takes the feedback from the
// session record.
void ChatController::upsertSessionView(const ChatSession& session) {
  if (session.isActive) return;
  auto it = std::find_if(sessionViews_.begin(), sessionViews_.end(),
                         [&](const ChatSessionView& v) { return v.sessionId == session.id; });
  ChatSessionView view{session.id, session.endedAt, session.endedByType,
                       it != sessionViews_.end() ? it->feedback : session.feedback};
  if (it != sessionViews_.end())
    *it = view;
  else
    sessionViews_.push_back(view);
}

// ---- sending

QCoro::Task<> ChatController::sendMessage(std::vector<PickedAttachment> files,
                                          std::optional<qint64> replyToMessageId, QString text) {
  const QString content = text.trimmed();
  if (content.isEmpty() && files.empty()) co_return;
  // Messages and attachments share one counter that runs down from -1. A first message with two
  // files takes -1, its files -2 and -3, and the next message -4.
  const qint64 localId = nextLocalId_--;
  const QString clientId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QDateTime now = clock().now().toLocalTime();
  ChatMessage message;
  message.id = localId;
  message.chatId = -1;
  if (!content.isEmpty()) message.content = content;
  message.createdAt = now;
  message.clientId = clientId;
  message.replyToMessageId = replyToMessageId;
  QStringList paths;
  for (const PickedAttachment& f : files) {
    ChatAttachment a;
    a.id = nextLocalId_--;
    a.messageId = localId;
    a.fileType = memberName(f.type);
    a.fileUrl = f.path;
    a.fileName = f.name;
    a.createdAt = now;
    message.attachments.push_back(a);
    paths << f.path;
  }
  sendStatus_[localId] = MessageStatus::sending;
  const OutgoingMessage outgoing{clientId, content, paths, now, replyToMessageId};
  // The entry must exist before deliver runs, since deliver ignores the outcome for an id that is
  // not pending.
  pendingSends_[localId] = outgoing;
  messages_.push_back(std::move(message));
  rebuildViewItems();
  notifyIfOpen();
  co_await deliver(localId, outgoing);
}

// The outgoing message is taken by value, so the request does not depend on the map entry, which
// may change or go during the wait. A success only moves the state to sent and leaves the entry in
// pendingSends_.
QCoro::Task<> ChatController::deliver(qint64 localId, OutgoingMessage outgoing) {
  QPointer<ChatController> self(this);
  QPointer<ChatClient> client(client_);
  std::exception_ptr failure;
  try {
    if (!outgoing.filePaths.isEmpty()) {
      std::optional<QString> content;
      // With files, an empty text is passed as no content at all rather than as an empty string.
      if (!outgoing.content.isEmpty()) content = outgoing.content;
      co_await client->sendWithFiles(outgoing.clientId, outgoing.filePaths,
                                     outgoing.replyToMessageId, content);
    } else {
      co_await client->sendText(outgoing.content, outgoing.clientId, outgoing.replyToMessageId);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || closed_) co_return;
  // The echo may have come first: then the message is the service's and has no state here.
  if (!pendingSends_.count(localId)) co_return;
  if (failure) {
    qCDebug(lcChat).noquote() << "chat send failed:" << chatFailureLogText(failure);
    bool conflict = false;
    // Rethrown only to read the HTTP status; a failure of another type leaves conflict false.
    try {
      std::rethrow_exception(failure);
    } catch (const ChatApiError& e) {
      conflict = e.status() == 409;
    } catch (...) {
    }
    // This needs both a reply and a 409. The message is marked failed in either case, so nothing
    // goes out again until retrySend is called.
    if (outgoing.replyToMessageId && conflict) dropReplyAfterConflict(localId);
    sendStatus_[localId] = MessageStatus::failed;
  } else {
    sendStatus_[localId] = MessageStatus::sent;
  }
  rebuildViewItems();
  notifyIfOpen();
}

// The id comes as text, such as "-4". Text that is not a number, or an id that is no longer
// pending, is ignored. The copy with the new time is also written back, so a further retry starts
// from it.
QCoro::Task<> ChatController::retrySend(QString localIdText) {
  bool ok = false;
  const qint64 localId = localIdText.toLongLong(&ok);
  if (!ok) co_return;
  auto it = pendingSends_.find(localId);
  if (it == pendingSends_.end()) co_return;
  const OutgoingMessage copy = it->second.copyWith(clock().now().toLocalTime(), false);
  it->second = copy;
  sendStatus_[localId] = MessageStatus::sending;
  rebuildViewItems();
  notifyIfOpen();
  co_await deliver(localId, copy);
}

std::optional<MessageStatus> ChatController::sendStatus(qint64 localId) const {
  auto it = sendStatus_.find(localId);
  if (it == sendStatus_.end()) return std::nullopt;
  return it->second;
}

// ---- sessions

QCoro::Task<bool> ChatController::loadSession(qint64 sessionId) {
  // One load at a time: loadingSession_ is both the guard and the id the page can mark as loading.
  if (loadingSession_) co_return false;
  loadingSession_ = sessionId;
  notifyIfOpen();
  QPointer<ChatController> self(this);
  std::optional<ChatSession> session;
  std::exception_ptr failure;
  try {
    session = co_await client_->loadSession(sessionId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || closed_) co_return false;
  loadingSession_.reset();
  if (failure) {
    toastKey_ = QStringLiteral("wendle_unexpected_error");
    notifyIfOpen();
    co_return false;
  }
  // A request that succeeds counts as loaded even when it returns no session; false stands for a
  // busy, failed or meanwhile closed controller.
  if (session) upsertSessionView(*session);
  notifyIfOpen();
  co_return true;
}

// The store is asked first, so a quote already present needs no request, and asked again once the
// session is loaded. A load already running gives busy, so that a tap during it is not reported as
// a missing message. Without a session id there is nothing to load.
QCoro::Task<QuoteJump> ChatController::jumpToQuote(qint64 messageId,
                                                   std::optional<qint64> sessionId) {
  if (client_->store()->contains(messageId)) co_return QuoteJump::reached;
  if (sessionId) {
    if (loadingSession_) co_return QuoteJump::busy;
    QPointer<ChatController> self(this);
    const bool loaded = co_await loadSession(*sessionId);
    if (loaded && self && !closed_)
      co_return client_->store()->contains(messageId) ? QuoteJump::reached : QuoteJump::unreachable;
  }
  co_return QuoteJump::unreachable;
}

bool ChatController::hasEarlier() const { return client_->hasEarlier(); }

QCoro::Task<> ChatController::loadEarlier() {
  if (loadingEarlier_ || !client_->hasEarlier()) co_return;
  loadingEarlier_ = true;
  notifyIfOpen();
  QPointer<ChatController> self(this);
  try {
    co_await client_->loadEarlier();
    // The session list is read again after the load, so that ended sessions now in it get their
    // views.
    if (self && !closed_)
      for (const ChatSession& s : client_->sessions()) upsertSessionView(s);
  } catch (...) {
    if (self && !closed_) toastKey_ = QStringLiteral("wendle_unexpected_error");
  }
  if (!self || closed_) co_return;
  loadingEarlier_ = false;
  notifyIfOpen();
}

QCoro::Task<> ChatController::endSession() {
  ending_ = true;
  notifyIfOpen();
  QPointer<ChatController> self(this);
  try {
    co_await client_->endSession();
  } catch (...) {
    if (self && !closed_) {
      // Reset before the rethrow, otherwise the page would go on showing the session as ending.
      ending_ = false;
      notifyIfOpen();
    }
    throw;
  }
  if (!self || closed_) co_return;
  ending_ = false;
  sessionEnded_ = true;
  const auto& status = client_->store()->lastStatus();
  if (status && status->sessionId != 0) {
    // The view is made at once from the controller's own clock, with the customer as the one who
    // ended it. A later inactive status for the same session replaces it.
    ChatSessionView view{status->sessionId, clock().now().toLocalTime(), QStringLiteral("customer"),
                         std::nullopt};
    auto it = std::find_if(sessionViews_.begin(), sessionViews_.end(),
                           [&](const ChatSessionView& v) { return v.sessionId == view.sessionId; });
    if (it != sessionViews_.end())
      *it = view;
    else
      sessionViews_.push_back(view);
  }
  notifyIfOpen();
}

// The feedback shown is laid over copies, so the stored views keep their recorded values.
// hasCustomerMessages looks only at the messages held now: a session without any loaded customer
// message gives false.
std::vector<ChatSessionView> ChatController::sessionViewList() const {
  QSet<qint64> withCustomer;
  for (const ChatMessage& m : messages_)
    if (m.chatSessionId && m.authorType == QLatin1String("customer"))
      withCustomer.insert(*m.chatSessionId);
  std::vector<ChatSessionView> out;
  out.reserve(sessionViews_.size());
  for (const ChatSessionView& v : sessionViews_) {
    ChatSessionView copy = v;
    copy.feedback = effectiveFeedback({v.sessionId, true}, v.feedback);
    copy.hasCustomerMessages = withCustomer.contains(v.sessionId);
    out.push_back(copy);
  }
  return out;
}

// Finds runs of sessions not loaded that lie between two loaded ones, keyed by the loaded session
// after the run. With 1 and 4 loaded and 2 and 3 not, in that order, the result is 4 with a count
// of 2 and first id 2. Runs before the first or after the last loaded session are not reported.
QHash<qint64, SkippedSessions> ChatController::skippedSessionGaps() const {
  QHash<qint64, SkippedSessions> out;
  const QSet<qint64>& loaded = client_->loadedSessions();
  std::vector<qint64> gap;
  bool metLoaded = false;
  for (const ChatSession& s : client_->sessions()) {
    if (!loaded.contains(s.id)) {
      gap.push_back(s.id);
      continue;
    }
    if (metLoaded && !gap.empty())
      out.insert(s.id, SkippedSessions{static_cast<int>(gap.size()), gap.front()});
    gap.clear();
    metLoaded = true;
  }
  return out;
}

std::optional<QString> ChatController::takeToastKey() {
  std::optional<QString> key = std::move(toastKey_);
  // A moved-from optional still holds a value, so without the reset the toast would be taken
  // again.
  toastKey_.reset();
  return key;
}

// ---- the awaiting-reply marker

std::optional<QDateTime> ChatController::awaitingReplyUntil() const {
  // The marker stands only in a session that has not ended, while the newest item is the
  // customer's and its state is sent. A staff item or a failed send at the end removes it.
  if (sessionEnded_ || items_.empty()) return std::nullopt;
  const ChatViewItem& last = items_.back();
  if (last.isStaff || last.status != MessageStatus::sent) return std::nullopt;
  const QDateTime until = last.createdAt.addMSecs(kAwaitingReplyMs);
  // The end time itself already counts as over.
  if (until <= clock().now()) return std::nullopt;
  return until;
}

void ChatController::armAwaitingTimer() {
  const auto until = awaitingReplyUntil();
  if (!until) {
    if (awaitingTimer_) awaitingTimer_->stop();
    return;
  }
  // Created on first need and then reused, as a child of the controller.
  if (!awaitingTimer_) {
    awaitingTimer_ = clock().createTimer(this);
    awaitingTimer_->setSingleShot(true);
    // The marker goes when its time is up, not at some later rebuild.
    QObject::connect(awaitingTimer_, &ClockTimer::timeout, this, [this] {
      if (!closed_) Q_EMIT changed();
      // Should the timeout come while the end is still ahead, the timer is started again for the
      // rest; otherwise it stays stopped.
      armAwaitingTimer();
    });
  }
  // The clock is read a second time here, so the end may have just passed; a negative difference
  // becomes 0.
  const qint64 wait = std::max<qint64>(0, clock().now().msecsTo(*until));
  awaitingTimer_->start(Milliseconds(wait));
}

}  // namespace app
