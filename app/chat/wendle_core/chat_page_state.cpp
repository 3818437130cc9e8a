/*
 * Drives the support chat's page: it turns the controller's messages into list rows, holds the
 * composer and its attachments, and steers the QML list's scrolling, toasts, jumps and ratings.
 * Nothing runs until the state is mounted and has its setup; then the texts load, the controller
 * is made from them, and its change signal feeds onControllerChanged(), which rebuilds the rows
 * and asks the page to read its properties again. Scrolling is deferred through afterNextFrame(),
 * because the list's range is right only once new rows are laid out. After a co_await the code
 * checks that the state is still mounted before touching members.
 */
#include "chat_page_state.h"

#include "chat_files.h"
#include "chat_host.h"
#include "chat_logging.h"
#include "chat_scope.h"
#include "chat_view_texts.h"

#include "app/core/clock.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/router.h"
#include "app/shell/snack_bar.h"
#include "app/shell/theme.h"

#include <QEasingCurve>
#include <QFileInfo>
#include <QPropertyAnimation>

#include <algorithm>
#include <optional>

namespace app {

namespace {

// Builds an easing from two control points; the curve runs from (0, 0) to (1, 1). For example
// cubic(0, 0, 0.58, 1) starts fast and slows towards its end.
QEasingCurve cubic(double x1, double y1, double x2, double y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

// The controller closes its store once the feedback in flight has ended; it lives until then,
// so that those requests finish on a living client.
void releaseWhenClosed(ChatController* controller) {
  // Unparented first, or the page state would delete the controller together with its other
  // children while requests still run.
  controller->setParent(nullptr);
  ChatMessageStore* store = controller->client()->store();
  // A store that is already closed will not emit closed() for the connection below, so the
  // controller would be left over; it is deleted from the event loop at once instead.
  if (store->isClosed()) {
    controller->deleteLater();
    return;
  }
  QObject::connect(store, &ChatMessageStore::closed, controller, &QObject::deleteLater);
}

// Host and address are taken by value: the coroutine may still be waiting after the page state is
// gone, and its own copies keep both alive until the host answers.
QCoro::Task<> openOutside(std::shared_ptr<ChatHost> host, QString url) {
  const bool opened = co_await host->openExternal(std::move(url));
  if (!opened) qCInfo(lcChat) << "a chat link was not opened";
}

QCoro::Task<> openConfiguredLink(std::shared_ptr<ChatHost> host, QString link) {
  const bool opened = co_await host->openLink(std::move(link));
  if (!opened) qCInfo(lcChat) << "the support link was not opened";
}

}  // namespace

ChatPageState::ChatPageState(QObject* parent)
    : ScreenState(parent), rows_(new ChatRowModel(this)) {}

// Runs the teardown here at the latest, while the members that the actions registered in init()
// use still exist; in the base class's destructor they would be gone.
ChatPageState::~ChatPageState() { dispose(); }

// The setup counts until the chat has started; a later one is ignored. It may come before or after
// init(): before mounting it is stored and init() starts the chat, afterwards it starts the chat
// from here.
void ChatPageState::setSetup(ChatSetup* setup) {
  if (setup == setup_ || started_) return;
  setup_ = setup;
  Q_EMIT setupChanged();
  if (isMounted()) start();
}

QVariantMap ChatPageState::themeMap() const { return chatThemeMap(theme_); }

QString ChatPageState::fontFamily() const { return AppTheme::fontFamily(); }

void ChatPageState::init() {
  host_ = ServiceLocator::instance().find<ChatHost>();
  onDispose([this] {
    if (highlightTimer_) highlightTimer_->stop();
    if (toastTimer_) toastTimer_->stop();
  });
  onDispose([this] { toast_.reset(); });
  onDispose([this] {
    if (!controller_) return;
    // Disconnected before close(), so that a change reported while closing does not reach a state
    // that is being torn down.
    disconnect(controller_, &ChatController::changed, this, &ChatPageState::onControllerChanged);
    controller_->close();
    releaseWhenClosed(controller_);
    // Cleared because the controller now deletes itself; the methods below test this pointer
    // before they act.
    controller_ = nullptr;
  });
  onDispose([this] { composerText_.clear(); });
  // The animation and the four connections refer to a QML item that may outlive this state, so
  // they are cut here.
  onDispose([this] {
    stopListAnimation();
    if (listScroll_) disconnect(listScroll_);
    if (listResize_) disconnect(listResize_);
    if (listContent_) disconnect(listContent_);
    if (listOrigin_) disconnect(listOrigin_);
  });
  // The page that hosts the chat may hand its setup over after this.
  start();
}

void ChatPageState::start() {
  // Called from both init() and setSetup(); whichever comes second finds the setup present and
  // goes on, and started_ makes it happen once.
  if (started_ || !setup_) return;
  started_ = true;
  // The colours are taken now and kept for the state's life.
  theme_ = setup_->theme;
  // Emitted a second time, since the theme was not yet taken when setSetup() announced the setup.
  Q_EMIT setupChanged();
  purgeChatPrivateFolder(kPrivateFileAgeMs);
  loadTexts();
}

// Loads the texts, then creates the controller that needs them, then starts it. When loading
// throws, the failure is logged and no controller is made, so the actions that test for one do
// nothing.
QCoro::Task<> ChatPageState::loadTexts() {
  QPointer<ScreenState> mounted = guard();
  std::optional<ChatStrings> texts;
  try {
    texts = co_await loadChatStrings(setup_->config.language);
  } catch (const std::exception& e) {
    qCWarning(lcChat) << "the chat texts could not be loaded:" << e.what();
  }
  // Checked again after the wait: the page may have closed meanwhile, and a controller made then
  // would have no teardown left to close it.
  if (!mounted || !isMounted() || !texts || !setup_) co_return;
  controller_ = new ChatController(setup_->config, *texts, this);
  // Connected before runStart(), so that changes made while the chat starts already reach the
  // rows.
  connect(controller_, &ChatController::changed, this, &ChatPageState::onControllerChanged);
  texts_ = std::move(texts);
  // The same texts as a QVariantMap, the form in which QML pages such as the video player take
  // them.
  for (auto it = texts_->constBegin(); it != texts_->constEnd(); ++it)
    textsMap_.insert(it.key(), it.value());
  rows_->setTexts(*texts_);
  // Rows and page state are published before the start is awaited, so the page can show the
  // controller's progress instead of waiting for the outcome.
  rebuildRows();
  notify();
  co_await runStart();
}

QCoro::Task<> ChatPageState::runStart() {
  QPointer<ScreenState> mounted = guard();
  QPointer<ChatController> controller(controller_);
  co_await controller->start();
  // The scroll waits for the end of the start, when the messages it brought are in the rows.
  if (mounted && isMounted()) scrollToNewest();
}

// ---- what the body shows

QString ChatPageState::body() const {
  if (!ready()) return QStringLiteral("loading");
  // The order decides when several states hold at once: the start prompt wins over loading, and
  // loading over an error, so a retry that still carries the old error shows as loading.
  if (controller_->showStartPrompt()) return QStringLiteral("startPrompt");
  if (controller_->isLoading()) return QStringLiteral("loading");
  if (controller_->error()) return QStringLiteral("error");
  return QStringLiteral("conversation");
}

QString ChatPageState::chatTextOf(const QString& key, const ChatTextValues& values) const {
  // Before the texts are loaded this gives an empty string, which showToast() drops, so an early
  // message shows no blank toast.
  return texts_ ? chatText(*texts_, key, values) : QString();
}

QString ChatPageState::startPromptText() const {
  if (!ready()) return {};
  // The namespace is needed: inside the class the plain name finds this method and not the free
  // function.
  return app::startPromptText(*texts_, controller_->startPrompt());
}

QString ChatPageState::errorText() const {
  if (!ready() || !controller_->error()) return {};
  return chatTextOf(controller_->error()->textKey);
}

QString ChatPageState::errorAction() const {
  if (!ready() || !controller_->error()) return QStringLiteral("none");
  // The configured live chat link goes in with the error, as the choice of action depends on both.
  switch (chatErrorAction(*controller_->error(), controller_->config().liveChatLink)) {
    case ChatErrorAction::retry:
      return QStringLiteral("retry");
    case ChatErrorAction::support:
      return QStringLiteral("support");
    case ChatErrorAction::none:
      break;
  }
  return QStringLiteral("none");
}

QString ChatPageState::headerTitle() const {
  if (!ready()) return {};
  // The error view shows the header in its ended state.
  const bool ended = controller_->sessionEnded() || controller_->error().has_value();
  return chatHeaderTitle(*texts_, ended, controller_->lastResponderType());
}

QString ChatPageState::headerSubtitle() const {
  if (!ready()) return {};
  const bool ended = controller_->sessionEnded() || controller_->error().has_value();
  return chatHeaderSubtitle(*texts_, ended, controller_->lastResponderType());
}

bool ChatPageState::attachAllowed() const {
  return controller_ && controller_->config().attachmentsEnabled && !controller_->sessionEnded();
}

QVariantList ChatPageState::pendingAttachmentList() const {
  QVariantList out;
  for (const PendingAttachment& p : pending_) {
    const QString extension = nameExtension(p.name);
    out << QVariantMap{{QStringLiteral("name"), p.name},
                       {QStringLiteral("kind"), memberName(p.kind)},
                       {QStringLiteral("path"), p.path},
                       {QStringLiteral("extension"), extension.toUpper()},
                       {QStringLiteral("icon"), documentIconGlyph(extension)}};
  }
  return out;
}

QVariantMap ChatPageState::replyTargetMap() const {
  // An empty map tells the page that no message is being replied to.
  if (!replyTarget_ || !texts_) return {};
  return {{QStringLiteral("id"), replyTarget_->id},
          {QStringLiteral("title"), quoteTitle(*texts_, *replyTarget_, true, clock().now())},
          {QStringLiteral("snippet"), replyTarget_->snippet},
          {QStringLiteral("deleted"), replyTarget_->deleted}};
}

QVariantMap ChatPageState::toastMap() const {
  if (!toast_) return {};
  return {{QStringLiteral("text"), toast_->text},
          {QStringLiteral("isError"), toast_->isError},
          {QStringLiteral("serial"), toastSerial_}};
}

void ChatPageState::notify() {
  if (isMounted()) Q_EMIT changed();
}

// ---- the controller's notifications

void ChatPageState::onControllerChanged() {
  if (!isMounted() || !controller_) return;
  // placeholder
  const auto& items = controller_->items();
  const std::optional<QString> newLast =
      items.empty() ? std::nullopt : std::optional<QString>(items.back().id);
  // Compares the id of the last item alone, so older messages put in front do not count as growth,
  // while a new message at the end does.
  const bool grown = newLast && newLast != lastItemId_;
  lastItemId_ = newLast;

  // Rows and a waiting jump are kept only for messages that still exist; the id set is not built
  // when there is nothing to prune.
  if (!rowKeys_.isEmpty() || pendingJumpId_) {
    QSet<QString> ids;
    for (const ChatViewItem& item : items) ids.insert(item.id);
    for (auto it = rowKeys_.begin(); it != rowKeys_.end();)
      it = ids.contains(it.key()) ? std::next(it) : rowKeys_.erase(it);
    if (pendingJumpId_ && !ids.contains(*pendingJumpId_)) pendingJumpId_.reset();
  }

  // The reply target may have become unavailable with this change. It is dropped before the page
  // is notified, but the toast waits until the rows are up to date.
  bool dropReply = false;
  if (replyTarget_ && !controller_->replyPreviewFor(QString::number(replyTarget_->id))) {
    replyTarget_.reset();
    dropReply = true;
  }
  // Whether the list followed the end is a matter of where it was before the new rows.
  const bool wasNearEnd = isNearEnd();
  rebuildRows();
  notify();
  if (dropReply) showToast(chatTextOf(QStringLiteral("wendle_quote_unavailable_msg")), true);

  // Follows a new message only if the reader was already near the end, and not while a session or
  // older messages load, since those paths choose their own scroll position.
  if (grown && !controller_->loadingSession() && !controller_->isLoadingEarlier() && wasNearEnd)
    scrollToNewest();
  if (const auto key = controller_->takeToastKey()) showToast(chatTextOf(*key), true);
}

// Rebuilds the whole row list from the controller's state and hands it to the model, which finds
// the differences by key. Called after changes of the controller and when a form's focus request
// is cleared.
void ChatPageState::rebuildRows() {
  if (!controller_ || !texts_) return;
  const auto& items = controller_->items();
  const bool ended = controller_->sessionEnded();
  const std::vector<ChatRow> rows =
      buildChatRows(items, ended, controller_->skippedSessionGaps(), controller_->sessionViewList(),
                    controller_->hasEarlier(), *texts_, clock().now());
  const QString awaitingLabel = awaitingReplyLabel(*texts_, controller_->lastResponderType());
  // State of the reason form below a rating. Focus and text are asked for only when the form is
  // open; a closed one keeps the defaults.
  auto reasonOf = [this](const FeedbackTarget& target, const std::optional<ChatFeedback>& value) {
    ChatReasonState r;
    r.open = controller_->isReasonOpen(target, value);
    if (r.open) {
      r.wantsFocus = controller_->wantsReasonFocus(target);
      r.text = controller_->feedbackReason(target);
    }
    return r;
  };
  std::vector<ChatRowEntry> entries;
  entries.reserve(rows.size());
  QSet<QString> keys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ChatRowEntry e;
    e.row = rows[i];
    // A message row names its message by index into items; other kinds of row have no item.
    const ChatViewItem* item = e.row.kind == ChatRow::Kind::message
                                   ? &items[static_cast<std::size_t>(e.row.item)]
                                   : nullptr;
    // The nearest message row further down, passing over separators and the like; null behind the
    // last message. It gives the key function something to tell rows without a message apart by.
    const ChatViewItem* next = nullptr;
    for (std::size_t j = i + 1; j < rows.size() && !next; ++j)
      if (rows[j].kind == ChatRow::Kind::message)
        next = &items[static_cast<std::size_t>(rows[j].item)];
    e.key = chatRowKey(e.row, item, next);
    // Keys stay unique, so that the list's diff never mixes two rows up.
    for (int n = 2; keys.contains(e.key); ++n)
      e.key = chatRowKey(e.row, item, next) + QLatin1Char('#') + QString::number(n);
    keys.insert(e.key);
    switch (e.row.kind) {
      case ChatRow::Kind::loadEarlier:
        e.loading = controller_->isLoadingEarlier();
        break;
      case ChatRow::Kind::skippedSessions:
        e.loading = controller_->loadingSession() == e.row.skipped.firstSessionId;
        break;
      case ChatRow::Kind::sessionClosed:
        // A closed session in which the customer wrote nothing gets no reason form.
        if (e.row.closed.view.hasCustomerMessages)
          e.reason = reasonOf({e.row.closed.view.sessionId, true}, e.row.closed.view.feedback);
        break;
      case ChatRow::Kind::message:
        // The entry takes a copy of the message and gives up the index, which would point to
        // another message as soon as older ones are loaded in front.
        e.item = *item;
        e.row.item = -1;
        // No reply is offered once the session has ended or when the message itself was deleted.
        e.canReply = !ended && !item->deleted;
        if (item->feedbackTarget) e.reason = reasonOf(*item->feedbackTarget, item->feedback);
        break;
      case ChatRow::Kind::awaitingReply:
        e.awaitingLabel = awaitingLabel;
        break;
      case ChatRow::Kind::dateSeparator:
      case ChatRow::Kind::agentJoined:
        break;
    }
    entries.push_back(std::move(e));
  }
  // Read before setEntries() fills the model; afterwards the first filling could not be told from
  // a later one.
  const bool wasEmpty = rows_->count() == 0;
  rows_->setEntries(std::move(entries));
  // A conversation opens at its newest message, not by flying through the whole history.
  if (wasEmpty && rows_->count() > 0 && list_) afterNextFrame([this] { positionAtEnd(); });
}

// ---- the composer

void ChatPageState::recomputeCanSend() {
  // Text of spaces alone cannot be sent, while an attachment without text can.
  const bool can = !composerText_.trimmed().isEmpty() || !pending_.empty();
  // Runs on each keystroke, so the page is notified only when the answer flips.
  if (can == canSend_) return;
  canSend_ = can;
  notify();
}

// Takes over what the field already shows, hence no composerTextChanged here; send() emits it
// because there the text changes from this side.
void ChatPageState::composerEdited(const QString& text) {
  composerText_ = text;
  recomputeCanSend();
}

// Copies text, files and reply target, empties the composer and only then starts sending. The
// composer is free for the next message at once, and a second press finds nothing to send.
void ChatPageState::send() {
  if (!controller_) return;
  const QString text = composerText_;
  std::vector<PickedAttachment> files;
  // The two structs order their members differently: name before path here, path before name where
  // addAttachment() fills the pending list.
  for (const PendingAttachment& p : pending_) files.push_back({p.name, p.path, p.kind});
  // Trimming serves this check alone; the text is passed on with its spaces.
  if (text.trimmed().isEmpty() && files.empty()) return;
  std::optional<qint64> replyTo;
  if (replyTarget_) replyTo = replyTarget_->id;
  composerText_.clear();
  Q_EMIT composerTextChanged();
  pending_.clear();
  replyTarget_.reset();
  // Set directly instead of through recomputeCanSend(), so that the one notify() below covers the
  // whole cleared composer.
  canSend_ = false;
  notify();
  runGuarded(controller_->sendMessage(std::move(files), replyTo, text));
  scrollToNewest();
}

void ChatPageState::cancelReply() {
  if (!replyTarget_) return;
  replyTarget_.reset();
  notify();
}

// ---- the list

void ChatPageState::setList(QQuickItem* list) {
  if (list == list_) return;
  // A running animation still moves the former list, so it ends before the lists are exchanged.
  stopListAnimation();
  if (listScroll_) disconnect(listScroll_);
  if (listResize_) disconnect(listResize_);
  if (listContent_) disconnect(listContent_);
  if (listOrigin_) disconnect(listOrigin_);
  list_ = list;
  if (list) {
    // Connected by signal name because the list is held as a plain QQuickItem, whose C++ type does
    // not declare these signals. A null list merely leaves the old one detached.
    listScroll_ = connect(list, SIGNAL(contentYChanged()), this, SLOT(onScroll()));
    listResize_ = connect(list, SIGNAL(heightChanged()), this, SLOT(onListResized()));
    listContent_ = connect(list, SIGNAL(contentHeightChanged()), this, SLOT(onListResized()));
    listOrigin_ = connect(list, SIGNAL(originYChanged()), this, SLOT(onListResized()));
    if (rows_->count() > 0) afterNextFrame([this] { positionAtEnd(); });
  }
  Q_EMIT listChanged();
}

double ChatPageState::listValue(const char* name) const {
  // Without a list each value reads as 0, so the extents below are 0 too.
  return list_ ? list_->property(name).toDouble() : 0;
}

// The list's scroll range, its margins included (a ListView's origin moves as it measures the
// rows it builds).
double ChatPageState::minExtent() const { return listValue("originY") - listValue("topMargin"); }

// The contentY at which the list's end meets the lower edge of the view. With origin 0, content
// 1200, bottom margin 16 and height 600 it is 616. Content shorter than the view would give a
// value above the start, so the result is held at minExtent().
double ChatPageState::maxExtent() const {
  const double end = listValue("originY") + listValue("contentHeight") + listValue("bottomMargin") -
                     listValue("height");
  return std::max(minExtent(), end);
}

bool ChatPageState::isNearEnd() const {
  // A list that is absent or has no height yet counts as near its end, so the jump button stays
  // hidden and the first messages are followed.
  if (!list_ || list_->height() <= 0) return true;
  return listValue("contentY") >= maxExtent() - kNearEndPx;
}

void ChatPageState::positionAtEnd() {
  if (!list_) return;
  // The list reports its move before it has measured the rows at its end: the end is where it
  // is now, whatever the move said. positionViewAtEnd stops at the last row, above the list's
  // bottom margin; the end is below that margin (else the list would count as away from its
  // end, and the next row that grows would no longer be followed).
  positioning_ = true;
  QMetaObject::invokeMethod(list_, "positionViewAtEnd");
  list_->setProperty("contentY", maxExtent());
  // Set by hand, since onScroll() leaves it alone while positioning_ is true.
  atEnd_ = true;
  // Called directly because contentY may not have changed, and then no signal would bring the
  // pending jump and the button up to date.
  onScroll();
  positioning_ = false;
}

void ChatPageState::onListResized() {
  // One look per pass is enough: height, content height and origin often change together, and the
  // first of them already has a check queued.
  if (!isMounted() || !list_ || resizePending_) return;
  // Looked at once the move that caused it is through (a scroll measures rows on its way, and
  // reports its own move after that).
  resizePending_ = true;
  afterNextFrame([this] {
    // Cleared before the work, so that a change caused by the work itself can queue another look.
    resizePending_ = false;
    // A running scroll ends within the new range by itself, and one to the newest message at
    // the end as it is now (else it would stand at the former end until it is over); while
    // older messages or another session load, the list does not follow.
    if (!list_) return;
    if (listAnimation_ && listAnimation_->state() == QAbstractAnimation::Running) {
      if (listAnimationToEnd_) {
        // The running animation is given a new goal instead of being restarted, so the movement
        // goes on without a jump.
        listAnimation_->setEndValue(maxExtent());
      } else if (const auto y = revealOffset(revealTarget_)) {
        listAnimation_->setEndValue(*y);
      }
      return;
    }
    if (controller_ && (controller_->isLoadingEarlier() || controller_->loadingSession())) return;
    // A list at its end stays there (as its rows are measured, or one of them grows); one that
    // now reaches past its end comes back to it.
    if (atEnd_ || listValue("contentY") > maxExtent()) {
      positionAtEnd();
      return;
    }
    // The range changed under a list that kept its place (a reason form closed, a row shrank):
    // where it stands is read again now that the rows are laid out. Its own moves in the middle
    // of that layout read a range that was not yet the new one.
    readListPosition();
  });
}

void ChatPageState::onScroll() {
  if (!isMounted()) return;
  // One pixel of slack absorbs fractional positions. This is stricter than isNearEnd(): atEnd_
  // decides whether the list sticks to its end, the wider margin whether new messages are followed
  // and the button is hidden.
  if (!positioning_) atEnd_ = list_ && listValue("contentY") >= maxExtent() - 1;
  tryPendingJump();
  updateJumpToLatest();
}

// Like onScroll(), but it leaves a pending jump alone and does not heed positioning_.
void ChatPageState::readListPosition() {
  atEnd_ = list_ && listValue("contentY") >= maxExtent() - 1;
  updateJumpToLatest();
}

void ChatPageState::updateJumpToLatest() {
  const bool show = !isNearEnd();
  // Reached on each scroll step; notifying without a change would make the page read its
  // properties again all the way.
  if (show == showJumpToLatest_) return;
  showJumpToLatest_ = show;
  notify();
}

// Queues the action for a later pass of the event loop and has the list finish its layout just
// before running it. Nothing runs if the state is no longer mounted by then.
void ChatPageState::afterNextFrame(std::function<void()> action) {
  QPointer<ScreenState> mounted = guard();
  QMetaObject::invokeMethod(
      this,
      [this, mounted, action = std::move(action)] {
        if (!mounted || !isMounted()) return;
        // The list lays its rows out for the frame; what follows sees them.
        if (list_) list_->ensurePolished();
        action();
      },
      Qt::QueuedConnection);
}

void ChatPageState::stopListAnimation() {
  if (listAnimation_) {
    // An animation stopped midway does not emit finished(), so its closing action is skipped;
    // whoever stops it decides what comes next.
    listAnimation_->stop();
    delete listAnimation_;
  }
}

// Moves the list to y, replacing a running animation. No start value is set, so it begins where
// the list stands.
void ChatPageState::animateListTo(double y, int durationMs, const QEasingCurve& curve,
                                  std::function<void()> done) {
  stopListAnimation();
  if (!list_) return;
  auto* animation = new QPropertyAnimation(list_, "contentY", this);
  animation->setDuration(durationMs);
  animation->setEasingCurve(curve);
  animation->setEndValue(y);
  listAnimation_ = animation;
  // Both are reset for the new animation, so a caller that aims at the end or at an item must set
  // them after this call, not before.
  listAnimationToEnd_ = false;
  revealTarget_ = nullptr;
  QPointer<ScreenState> mounted = guard();
  connect(animation, &QPropertyAnimation::finished, this, [this, mounted, animation, done] {
    // Deleted later, not here, because the animation is still emitting the signal that runs this
    // code.
    animation->deleteLater();
    if (!mounted || !isMounted()) return;
    // The list may have changed its size on the way: it ends within its range.
    if (list_) {
      const double y = listValue("contentY");
      if (y > maxExtent()) list_->setProperty("contentY", maxExtent());
      if (y < minExtent()) list_->setProperty("contentY", minExtent());
    }
    if (done) done();
  });
  animation->start();
}

void ChatPageState::scrollToNewest() {
  afterNextFrame([this] {
    if (!list_) return;
    // The end is read inside the deferred action, once rows added just before are laid out and
    // counted in the range.
    animateListTo(maxExtent(), kNewestAnimationMs, cubic(0.215, 0.61, 0.355, 1.0), [this] {
      // Rows built on the way may have moved the end; it is taken at once then.
      if (list_ && listValue("contentY") < maxExtent() - 1) positionAtEnd();
    });
    // From here on onListResized() moves the animation's goal along when the end shifts.
    listAnimationToEnd_ = true;
  });
}

// The contentY that brings the item's lower edge, plus a margin, to the lower edge of the view. A
// bottom at 1500 in a list 600 high gives 900, then kept within the scroll range. Empty when the
// item or the list is missing.
std::optional<double> ChatPageState::revealOffset(QQuickItem* item) const {
  auto* content = list_ ? list_->property("contentItem").value<QQuickItem*>() : nullptr;
  if (!item || !content) return std::nullopt;
  const double bottom =
      item->mapToItem(content, QPointF(0, item->height() + kViewRevealMarginPx)).y();
  return std::clamp(bottom - list_->height(), minExtent(), maxExtent());
}

// Scrolls down just far enough to show the whole item, for example a form that has opened in a
// row.
void ChatPageState::revealInList(QQuickItem* item) {
  if (!isMounted() || !list_ || !item) return;
  // The row that grew is laid out first, so that the list's range includes it (read in the
  // middle of a layout, the range and the origin disagree).
  QMetaObject::invokeMethod(list_, "forceLayout");
  const std::optional<double> y = revealOffset(item);
  if (!y) return;
  const QEasingCurve curve = cubic(0, 0, 0.58, 1);
  if (*y >= maxExtent() - 1) {
    // The view is at the list's end (the last row): the list goes there and stays there as
    // the view takes its full height, as it does for the newest message.
    animateListTo(maxExtent(), kViewRevealMs, curve, [this] {
      if (list_ && listValue("contentY") < maxExtent() - 1) positionAtEnd();
    });
    listAnimationToEnd_ = true;
    return;
  }
  // The lower edge is already in view; the list is not scrolled back up for it.
  if (*y <= listValue("contentY")) return;
  // The list may destroy the row during the scroll; the guarded pointer is then null and
  // revealOffset() yields nothing.
  QPointer<QQuickItem> target(item);
  animateListTo(*y, kViewRevealMs, curve, [this, target] {
    // It may have grown after the scroll's last step.
    const std::optional<double> again = revealOffset(target);
    if (list_ && again && *again > listValue("contentY") + 1)
      list_->setProperty("contentY", *again);
  });
  // Set after animateListTo(), which clears it; onListResized() uses it to correct the goal if the
  // item grows on the way.
  revealTarget_ = item;
}

// ---- toasts

void ChatPageState::showToast(const QString& text, bool isError) {
  if (!isMounted() || text.isEmpty()) return;
  // The former toast's timer would otherwise hide this one too early.
  if (toastTimer_) toastTimer_->stop();
  toast_ = ChatToastState{isError, text};
  // Rises with each toast, so that two with the same text one after the other still differ for the
  // page.
  ++toastSerial_;
  Q_EMIT toastChanged();
  QPointer<ScreenState> mounted = guard();
  toastTimer_ =
      singleShot(Milliseconds(isError ? kErrorToastMs : kInfoToastMs), this, [this, mounted] {
        if (!mounted || !isMounted()) return;
        toast_.reset();
        Q_EMIT toastChanged();
      });
}

// ---- the body's actions

void ChatPageState::startChat() {
  if (controller_) runGuarded(runStartChat());
}

QCoro::Task<> ChatPageState::runStartChat() {
  QPointer<ScreenState> mounted = guard();
  co_await controller_->startChat();
  if (mounted && isMounted()) scrollToNewest();
}

void ChatPageState::retryConnect() {
  if (controller_) runGuarded(controller_->retryConnect());
}

void ChatPageState::openSupportLink() {
  // Needs a controller, a configured link and a host; lacking one of them the press does nothing.
  if (!controller_ || !controller_->config().liveChatLink || !host_) return;
  runGuarded(openConfiguredLink(host_, *controller_->config().liveChatLink));
}

void ChatPageState::endSession() {
  if (controller_) runGuarded(runEndSession());
}

QCoro::Task<> ChatPageState::runEndSession() {
  QPointer<ScreenState> mounted = guard();
  // A failure is caught here whatever its type: the details go to the debug log, the user gets a
  // general message.
  try {
    co_await controller_->endSession();
  } catch (...) {
    qCDebug(lcChat).noquote() << "chat end session:"
                              << chatFailureLogText(std::current_exception());
    if (mounted && isMounted() && texts_)
      showToast(chatTextOf(QStringLiteral("wendle_unexpected_error")), true);
  }
}

void ChatPageState::retrySend(const QString& id) {
  if (controller_) runGuarded(controller_->retrySend(id));
}

// ---- attachments

void ChatPageState::pickAttachment() {
  if (!isMounted()) return;
  // Checked before the sheet opens, so a full composer gives a notice instead of a pick that would
  // have to be refused.
  if (static_cast<int>(pending_.size()) >= kMaxPendingAttachments) {
    service<SnackBar>().show(
        chatTextOf(QStringLiteral("wendle_attachment_limit_reached"),
                   {{QStringLiteral("limit"), QString::number(kMaxPendingAttachments)}}),
        Milliseconds(kSnackBarMs));
    return;
  }
  // Tells runPick() whether a picked image or video is still wanted; attachSheetClosed() takes it
  // back when the sheet goes.
  sheetOpen_ = true;
  Q_EMIT openAttachSheet();
}

void ChatPageState::attachSheetClosed() { sheetOpen_ = false; }

// The number selects the picker in runPick(): 0 for an image, 1 for a video, 2 for a document.
void ChatPageState::pickFromGallery() { runGuarded(runPick(0)); }
void ChatPageState::pickVideo() { runGuarded(runPick(1)); }
void ChatPageState::pickDocument() { runGuarded(runPick(2)); }

QCoro::Task<> ChatPageState::runPick(int which) {
  // An own reference keeps the host alive while the picker is open, even if the page goes
  // meanwhile.
  std::shared_ptr<ChatHost> h = host_;
  // One picker at a time: a second press is ignored until the first has returned.
  if (!h || picking_ || !isMounted()) co_return;
  QPointer<ScreenState> mounted = guard();
  picking_ = true;
  QPointer<QQuickItem> context(list_);
  std::optional<PickedFile> file;
  try {
    if (which == 0) {
      const QString label = chatTextOf(QStringLiteral("wendle_attachment_gallery"));
      file = co_await h->picker().pickImage(context, label, kPickMaxWidth, kPickQuality);
    } else if (which == 1) {
      const QString label = chatTextOf(QStringLiteral("wendle_attachment_video"));
      file = co_await h->picker().pickVideo(context, label);
    } else {
      // The sheet goes first; the document picker stands on its own.
      sheetOpen_ = false;
      Q_EMIT closeAttachSheet();
      const QString label = chatTextOf(QStringLiteral("wendle_attachment_document"));
      file = co_await h->picker().pickDocument(context, label, chatDocumentExtensions());
    }
  } catch (const std::exception& e) {
    qCWarning(lcChat) << "the chat picker failed:" << e.what();
  }
  if (!mounted || !isMounted()) co_return;
  // Reached after a failed pick as well, since the error was caught above; otherwise the picker
  // would stay blocked.
  picking_ = false;
  if (!file || file->path.isEmpty()) co_return;
  // A document's kind is left open for the size check to determine, and its result is not tied to
  // the sheet, which was closed before the picker opened.
  if (which == 2) {
    checkAttachmentSize(*file, std::nullopt);
    co_return;
  }
  // A pick that comes back after the sheet went is dropped.
  if (!sheetOpen_) co_return;
  sheetOpen_ = false;
  Q_EMIT closeAttachSheet();
  checkAttachmentSize(*file, which == 0 ? AttachmentType::image : AttachmentType::video);
}

void ChatPageState::checkAttachmentSize(const PickedFile& file,
                                        std::optional<AttachmentType> kind) {
  if (!isMounted()) return;
  // The check returns the kind under which the file is accepted, or none when it is too large,
  // together with the limit to show.
  const AttachmentCheck check =
      app::checkAttachmentSize(QFileInfo(file.path).size(), file.path, kind);
  if (!check.accepted) {
    service<SnackBar>().show(chatTextOf(QStringLiteral("wendle_attachment_too_large"),
                                        {{QStringLiteral("limit"), check.limitText}}),
                             Milliseconds(kSnackBarMs));
    return;
  }
  addAttachment(file, *check.accepted);
}

void ChatPageState::addAttachment(const PickedFile& file, AttachmentType kind) {
  pending_.push_back({file.path, file.name, kind});
  // The new attachment is announced in any case; recomputeCanSend() notifies again only if sending
  // has just become possible.
  notify();
  recomputeCanSend();
}

void ChatPageState::removeAttachment(int index) {
  // The index comes from the page and may be out of date; one outside the list is ignored.
  if (index < 0 || index >= static_cast<int>(pending_.size())) return;
  pending_.erase(pending_.begin() + index);
  notify();
  recomputeCanSend();
}

void ChatPageState::openAttachment(const QString& url) {
  // Only the service's https addresses open; the policy of the app decides the rest.
  const QUrl parsed(url, QUrl::StrictMode);
  // The scheme is compared in lower case because QUrl stores it so. A relative path or an address
  // without a host stops here.
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty())
    return;
  if (host_) runGuarded(openOutside(host_, url));
}

void ChatPageState::openImageViewer(const QString& url, bool local) {
  pushFullScreen(QStringLiteral("ImageViewerPage.qml"),
                 {{QStringLiteral("source"), url}, {QStringLiteral("local"), local}});
}

void ChatPageState::openVideoPlayer(const QString& url, bool local) {
  pushFullScreen(QStringLiteral("VideoPlayerPage.qml"),
                 {{QStringLiteral("source"), url},
                  {QStringLiteral("local"), local},
                  {QStringLiteral("texts"), textsMap_},
                  {QStringLiteral("origin"), QVariant::fromValue(this)}});
}

void ChatPageState::pushFullScreen(const QString& page, const QVariantMap& properties) {
  if (!isMounted()) return;
  // Over the whole window, above the shell; the chat page stays as it is below.
  RouteEntry::Spec spec;
  spec.kind = RouteEntry::Kind::Page;
  // Built from the page's file name, for example "chat:ImageViewerPage.qml".
  spec.key = QStringLiteral("chat:") + page;
  spec.pageUrl = QUrl(QStringLiteral("qrc:/qt/qml/Plenvik/Wendle/") + page);
  spec.pageProperties = properties;
  service<AppRouter>().rootNavigator()->push(spec);
}

// ---- replies and jumps

void ChatPageState::replyTo(const QString& id) {
  if (!controller_) return;
  const auto preview = controller_->replyPreviewFor(id);
  if (!preview) return;
  replyTarget_ = preview;
  // A counter instead of a flag, so that choosing the same message again is still seen as a new
  // request for focus.
  ++composerFocusRequests_;
  notify();
  scrollToNewest();
}

// The row the list has built for a message, or null when it has none, which is normal for messages
// far outside the view.
QQuickItem* ChatPageState::builtRow(const QString& id) const {
  auto it = rowKeys_.constFind(id);
  return it == rowKeys_.constEnd() ? nullptr : it->data();
}

void ChatPageState::rowBuilt(const QString& id, QQuickItem* row) {
  if (!id.isEmpty() && row) rowKeys_.insert(id, row);
}

void ChatPageState::rowGone(const QString& id, QQuickItem* row) {
  auto it = rowKeys_.find(id);
  // The list may have built a new row for the same message before the old one reports that it is
  // gone; the entry is removed only if it belongs to the old row or its row no longer exists.
  if (it != rowKeys_.end() && (it->isNull() || it->data() == row)) rowKeys_.erase(it);
}

void ChatPageState::openQuote(qint64 id, const QVariant& sessionId) {
  std::optional<qint64> session;
  // QML may pass null or undefined for a quote without a known session; both become an empty
  // optional.
  if (sessionId.isValid() && !sessionId.isNull()) session = sessionId.toLongLong();
  runGuarded(runOpenQuote(id, session));
}

// Tries the cheapest way first: a built row is scrolled to directly, a loaded message is sought by
// estimate, and only a message not loaded yet is requested from the controller.
QCoro::Task<> ChatPageState::runOpenQuote(qint64 id, std::optional<qint64> sessionId) {
  if (!controller_) co_return;
  const QString idText = QString::number(id);
  if (QQuickItem* row = builtRow(idText)) {
    revealMessage(idText, row, true);
    co_return;
  }
  for (const ChatViewItem& item : controller_->items())
    if (item.id == idText) {
      jumpToMessage(idText);
      co_return;
    }
  QPointer<ScreenState> mounted = guard();
  const QuoteJump result = co_await controller_->jumpToQuote(id, sessionId);
  if (!mounted || !isMounted()) co_return;
  // Of the results, unreachable shows a message and reached starts the jump; other results end
  // without either.
  if (result == QuoteJump::unreachable)
    showToast(chatTextOf(QStringLiteral("wendle_quote_jump_failed_msg")), true);
  else if (result == QuoteJump::reached)
    afterNextFrame([this, idText] { jumpToMessage(idText); });
}

void ChatPageState::revealMessage(const QString& id, QQuickItem* row, bool highlight) {
  if (list_ && row) {
    auto* content = list_->property("contentItem").value<QQuickItem*>();
    // Mapped into the list's content item, whose coordinates are those of contentY.
    const double rowY = content ? row->mapToItem(content, QPointF(0, 0)).y() : row->y();
    const double viewport = listValue("height");
    // The alignment places the row in the view: 0 puts it at the top, 1 at the bottom. With a row
    // of 100 at 1000 and a view of 600, 0.5 would give 1000 - 0.5 * 500 = 750.
    const double target =
        std::clamp(rowY - kRevealAlignment * (viewport - row->height()), minExtent(), maxExtent());
    animateListTo(target, kRevealAnimationMs, cubic(0, 0, 0.58, 1));
  }
  if (highlight) {
    // The row has been found, so a jump still waiting for one is settled.
    pendingJumpId_.reset();
    highlightMessage(id);
  }
}

void ChatPageState::jumpToMessage(const QString& id, bool highlight) {
  stepJump(id, highlight, 0, std::nullopt);
}

// Looks for a message whose row is not built: it moves the list to an estimated place, lets rows
// be built there and tries again, with a limited number of attempts.
void ChatPageState::stepJump(const QString& id, bool highlight, int attempt,
                             std::optional<double> lastOffset) {
  if (!isMounted()) return;
  if (QQuickItem* row = builtRow(id)) {
    revealMessage(id, row, highlight);
    return;
  }
  const int index = rows_->indexOfMessage(id);
  // The message is no longer among the rows, so further scrolling could not find it.
  if (index < 0) {
    showToast(chatTextOf(QStringLiteral("wendle_quote_jump_failed_msg")), true);
    return;
  }
  if (list_ && attempt < kMaxJumpEstimates) {
    const double min = minExtent();
    const double max = maxExtent();
    // Assumes rows of equal height: with a range from -200 to 800 and row 10 of 40 the guess is
    // -200 + 1000 * 10 / 40 = 50. As rows are measured the range changes, and the next guess with
    // it.
    const double target =
        std::clamp(min + (max - min) * index / std::max(1, rows_->count()), min, max);
    // The guess has settled within a pixel, so another round would build the same rows; what is
    // left is to wait for the row.
    if (lastOffset && std::abs(target - *lastOffset) < 1) {
      if (highlight) awaitMessageRow(id);
      return;
    }
    stopListAnimation();
    list_->setProperty("contentY", target);
    afterNextFrame(
        [this, id, highlight, attempt, target] { stepJump(id, highlight, attempt + 1, target); });
    return;
  }
  if (highlight) awaitMessageRow(id);
}

void ChatPageState::awaitMessageRow(const QString& id) {
  if (highlightTimer_) highlightTimer_->stop();
  // Marked at once, so the row is highlighted from the moment it appears; pendingJumpId_ lets
  // tryPendingJump() restart the highlight for its full time then.
  highlightedId_ = id;
  pendingJumpId_ = id;
  notify();
  QPointer<ScreenState> mounted = guard();
  // Gives up if the row has not appeared in time. Highlight and waiting share one timer, so
  // highlightMessage() replaces this one.
  highlightTimer_ = singleShot(Milliseconds(kAwaitRowMs), this, [this, mounted] {
    if (!mounted || !isMounted()) return;
    highlightedId_.reset();
    pendingJumpId_.reset();
    notify();
  });
  afterNextFrame([this] { tryPendingJump(); });
}

void ChatPageState::tryPendingJump() {
  if (!pendingJumpId_ || !builtRow(*pendingJumpId_)) return;
  // Copied before the reset, which destroys the stored id.
  const QString id = *pendingJumpId_;
  pendingJumpId_.reset();
  highlightMessage(id);
}

void ChatPageState::highlightMessage(const QString& id) {
  if (highlightTimer_) highlightTimer_->stop();
  highlightedId_ = id;
  notify();
  QPointer<ScreenState> mounted = guard();
  highlightTimer_ = singleShot(Milliseconds(kHighlightMs), this, [this, mounted] {
    if (!mounted || !isMounted()) return;
    highlightedId_.reset();
    notify();
  });
}

void ChatPageState::loadEarlier() {
  if (controller_) runGuarded(runLoadEarlier());
}

QCoro::Task<> ChatPageState::runLoadEarlier() {
  const auto& items = controller_->items();
  // The oldest loaded message is noted before the wait, as a copy, because loading changes the
  // list. Afterwards the view returns to it, so the reader keeps the place with older messages
  // above.
  const std::optional<QString> firstId =
      items.empty() ? std::nullopt : std::optional<QString>(items.front().id);
  QPointer<ScreenState> mounted = guard();
  co_await controller_->loadEarlier();
  if (!mounted || !isMounted() || !firstId) co_return;
  afterNextFrame([this, id = *firstId] { jumpToMessage(id, false); });
}

void ChatPageState::loadSkippedSessions(qint64 firstSessionId) {
  if (controller_) runGuarded(runLoadSkipped(firstSessionId));
}

QCoro::Task<> ChatPageState::runLoadSkipped(qint64 firstSessionId) {
  QPointer<ScreenState> mounted = guard();
  const bool ok = co_await controller_->loadSession(firstSessionId);
  if (!mounted || !isMounted() || !ok) co_return;
  // Goes to the first message of the session just loaded, so that it is read from its beginning.
  std::optional<QString> firstId;
  for (const ChatViewItem& item : controller_->items())
    if (item.sessionId == firstSessionId) {
      firstId = item.id;
      break;
    }
  if (firstId) afterNextFrame([this, id = *firstId] { jumpToMessage(id, false); });
}

// ---- ratings

std::optional<ChatFeedback> ChatPageState::currentFeedback(const FeedbackTarget& target) const {
  // A target is either a whole session or a message, and the two are looked up in separate lists;
  // without a match there is no feedback yet.
  if (target.isSession) {
    for (const ChatSessionView& v : controller_->sessionViewList())
      if (v.sessionId == target.id) return v.feedback;
    return std::nullopt;
  }
  for (const ChatViewItem& item : controller_->items())
    if (item.feedbackTarget == target) return item.feedback;
  return std::nullopt;
}

void ChatPageState::rate(qint64 targetId, bool isSession, const QString& rating) {
  if (!controller_) return;
  const FeedbackTarget target{targetId, isSession};
  // Anything other than "down" counts as up.
  const FeedbackRating chosen =
      rating == QLatin1String("down") ? FeedbackRating::down : FeedbackRating::up;
  controller_->rate(target, chosen, currentFeedback(target));
}

void ChatPageState::setFeedbackReason(qint64 targetId, bool isSession, const QString& text) {
  if (controller_) controller_->setFeedbackReason({targetId, isSession}, text);
}

void ChatPageState::submitFeedbackReason(qint64 targetId, bool isSession) {
  if (controller_) controller_->submitFeedbackReason({targetId, isSession});
}

void ChatPageState::skipFeedbackReason(qint64 targetId, bool isSession) {
  if (controller_) controller_->skipFeedbackReason({targetId, isSession});
}

void ChatPageState::clearReasonFocus(qint64 targetId, bool isSession) {
  if (!controller_) return;
  controller_->clearReasonFocus({targetId, isSession});
  // Rebuilt here so that the row's wantsFocus is taken back; a row built again later would
  // otherwise claim the focus once more.
  rebuildRows();
}

}  // namespace app
