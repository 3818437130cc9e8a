// The controller's feedback: ratings shown at once (the override), sent one request at a time
// per target, shown for a while once accepted even if polls still carry the old value, and
// the reason entry of a not-helpful rating.

#include "chat_controller.h"

#include "chat_logging.h"

#include "app/core/async.h"
#include "app/core/clock.h"

namespace app {

// The override of an unsettled change comes first, then an accepted value until its time is up,
// then the record. Both maps may hold an empty value, which means the rating was withdrawn and
// still hides the record. An expired pending entry is simply passed over.
std::optional<ChatFeedback> ChatController::effectiveFeedback(
    FeedbackTarget target, const std::optional<ChatFeedback>& record) const {
  if (auto it = feedbackOverride_.constFind(target); it != feedbackOverride_.constEnd()) return *it;
  if (auto it = feedbackPending_.constFind(target);
      it != feedbackPending_.constEnd() && clock().now() < it->until)
    return it->value;
  return record;
}

// current is the rating the target has now: with up set, a tap on up sends none, and a tap on down
// sends down. A down rating opens the reason entry afresh, without the earlier text or the last
// seen service rating.
void ChatController::rate(FeedbackTarget target, FeedbackRating rating,
                          std::optional<ChatFeedback> current) {
  std::optional<ChatFeedback> chosen;
  // A second tap on the rating it has withdraws it.
  if (!current || current->rating != rating) chosen = ChatFeedback{rating, std::nullopt};
  if (!chosen || chosen->rating == FeedbackRating::up) clearReasonEntry(target);
  if (chosen && chosen->rating == FeedbackRating::down) {
    feedbackReason_.remove(target);
    lastServerRating_.remove(target);
    reasonOpen_.insert(target);
    reasonFocus_.insert(target);
  }
  submitFeedback(target, chosen);
}

// The four belong together: a rating left in lastServerRating_ could make reconcileReasonEntries
// close a newly opened entry.
void ChatController::clearReasonEntry(FeedbackTarget target) {
  reasonOpen_.remove(target);
  reasonFocus_.remove(target);
  feedbackReason_.remove(target);
  lastServerRating_.remove(target);
}

// An open entry shows only while the given feedback is down, so an entry still in the set is
// hidden as soon as the rating changes.
bool ChatController::isReasonOpen(FeedbackTarget target,
                                  const std::optional<ChatFeedback>& feedback) const {
  return reasonOpen_.contains(target) && feedback && feedback->rating == FeedbackRating::down;
}

QString ChatController::feedbackReason(FeedbackTarget target) const {
  return feedbackReason_.value(target);
}

// Does not notify, so typing does not rebuild the items.
void ChatController::setFeedbackReason(FeedbackTarget target, const QString& text) {
  feedbackReason_.insert(target, text);
}

void ChatController::clearReasonFocus(FeedbackTarget target) { reasonFocus_.remove(target); }

void ChatController::submitFeedbackReason(FeedbackTarget target) {
  // Read before clearReasonEntry, which removes the text. A blank reason sends no request, and the
  // down rating already submitted stands.
  const QString reason = feedbackReason(target).trimmed();
  clearReasonEntry(target);
  if (!reason.isEmpty())
    submitFeedback(target, ChatFeedback{FeedbackRating::down, reason});
  else
    refreshFeedback();
}

void ChatController::skipFeedbackReason(FeedbackTarget target) {
  clearReasonEntry(target);
  refreshFeedback();
}

void ChatController::refreshFeedback(bool failed) {
  if (closed_) return;
  // Set before the notification, so that the page finds the toast when it reads the state.
  if (failed) toastKey_ = QStringLiteral("wendle_feedback_failed_msg");
  rebuildViewItems();
  notifyIfOpen();
}

// Each change gets a higher generation and waits for the event of the one before, which must be
// fetched before done takes its place in the map. The returned task is dropped on purpose: a QCoro
// task starts at once and runs on without its owner.
void ChatController::submitFeedback(FeedbackTarget target, std::optional<ChatFeedback> feedback) {
  const int generation = feedbackGeneration_.value(target, 0) + 1;
  feedbackGeneration_.insert(target, generation);
  feedbackOverride_.insert(target, feedback);
  refreshFeedback();
  std::shared_ptr<AsyncEvent> before = feedbackInFlight_.value(target);
  auto done = std::make_shared<AsyncEvent>();
  feedbackInFlight_.insert(target, done);
  runFeedback(target, std::move(feedback), generation, std::move(before), std::move(done));
}

QCoro::Task<> ChatController::runFeedback(FeedbackTarget target,
                                          std::optional<ChatFeedback> feedback, int generation,
                                          std::shared_ptr<AsyncEvent> before,
                                          std::shared_ptr<AsyncEvent> done) {
  QPointer<ChatController> self(this);
  // Changes of one target go out strictly one after the other.
  if (before) co_await before->wait();
  std::exception_ptr failure;
  if (self) {
    try {
      co_await sendFeedback(target, feedback);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Only the newest change of a target settles the state. If down (2) follows up (1) during the
  // first request, the end of 1 finds generation 2 and leaves the override at down; the end of 2
  // then clears it.
  if (self && feedbackGeneration_.value(target, 0) == generation) {
    if (failure) {
      qCDebug(lcChat).noquote() << "chat feedback failed:" << chatFailureLogText(failure);
      // An earlier accepted value goes too, so after a failure the target shows its record again.
      feedbackPending_.remove(target);
      clearReasonEntry(target);
    } else {
      feedbackPending_.insert(target,
                              Pending{clock().now().addMSecs(kFeedbackPendingMs), feedback});
    }
    feedbackOverride_.remove(target);
    feedbackGeneration_.remove(target);
    feedbackInFlight_.remove(target);
    refreshFeedback(failure != nullptr);
  }
  // Set on every path, also after a failure or when the controller is gone; otherwise the next
  // change of the target would wait forever and closing would use up its whole time limit.
  done->set();
}

// Once accepted, the value is also written into the local record, so it still shows after the
// pending time ends unless newer data has replaced it. A failure passes to runFeedback and leaves
// the record unchanged.
QCoro::Task<> ChatController::sendFeedback(FeedbackTarget target,
                                           std::optional<ChatFeedback> feedback) {
  QPointer<ChatController> self(this);
  QPointer<ChatClient> client(client_);
  if (target.isSession) {
    co_await client->rateSession(target.id, feedback);
    if (!self || closed_) co_return;
    for (ChatSessionView& v : sessionViews_)
      if (v.sessionId == target.id) v.feedback = feedback;
    co_return;
  }
  co_await client->rateMessage(target.id, feedback);
  if (!self || closed_) co_return;
  for (ChatMessage& m : messages_)
    if (m.id == target.id) m = m.withFeedback(feedback);
}

// Closes a reason entry when the service's rating turns from down to something else, for example
// because it was withdrawn elsewhere.
void ChatController::reconcileReasonEntries() {
  // Works on a copy, because clearReasonEntry removes from reasonOpen_ during the loop.
  const QSet<FeedbackTarget> open = reasonOpen_;
  for (const FeedbackTarget& target : open) {
    // The outer optional tells whether the target was found, the inner one whether it has
    // feedback. A target not found is skipped, so its entry stays open.
    std::optional<std::optional<ChatFeedback>> service;
    if (target.isSession) {
      for (const ChatSessionView& v : sessionViews_)
        if (v.sessionId == target.id) service = v.feedback;
    } else {
      for (const ChatMessage& m : messages_)
        if (m.id == target.id) service = m.feedback;
    }
    if (!service) continue;
    const std::optional<FeedbackRating> previous = lastServerRating_.value(target);
    const std::optional<FeedbackRating> now =
        *service ? std::optional((*service)->rating) : std::nullopt;
    lastServerRating_.insert(target, now);
    if (feedbackOverride_.contains(target)) continue;
    const auto pending = feedbackPending_.constFind(target);
    const bool pendingAhead =
        pending != feedbackPending_.constEnd() && clock().now() < pending->until;
    // A rating that was never seen as down does not close the entry: right after a tap the records
    // may still hold none or up. While an accepted value is still shown over the records, an older
    // value in them does not close it either.
    if (!pendingAhead && previous == FeedbackRating::down && now != FeedbackRating::down)
      clearReasonEntry(target);
  }
}

}  // namespace app
