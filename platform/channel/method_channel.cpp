/*
 * Carries method calls between the two ends of a named channel and brings the replies back.
 * invokeMethod() passes a call to the registry's send(), which queues it, looks up the opposite
 * end and runs that end's handler through dispatch(). The handler's MethodResult then queues the
 * reply to the registry's thread. Both hops need that thread's event loop to be running.
 */
#include "method_channel.h"

#include <QCoreApplication>
#include <QThread>

#include <qcoro/qcorosignal.h>

namespace platform {

namespace {
// Carries a queued reply back into a waiting coroutine.
class ReplyWaiter : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void done();
};
}  // namespace

struct MethodResult::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  // Runs when the last copy of the handle goes. The exchange returns false only if nobody
  // answered, so an answered call gets no second reply here.
  ~State() {
    if (!answered.exchange(true) && deliver)
      deliver(MethodReply::error("no_answer", "The call was dropped without an answer"));
  }
  std::atomic<bool> answered{false};
  Deliver deliver;
};

MethodResult::MethodResult(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

bool MethodResult::answer(MethodReply reply) const {
  // The atomic exchange both tests and claims the answer: when two threads answer at once, just
  // one reads false and delivers.
  if (state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(reply));
  return true;
}

bool MethodResult::isAnswered() const { return state_->answered.load(); }

MethodChannel::MethodChannel(ChannelRegistry* registry, QString name, Side side, QObject* parent)
    : QObject(parent), registry_(registry), name_(std::move(name)), side_(side) {}

MethodChannel::~MethodChannel() {
  if (registry_) registry_->forget(this);
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) { handler_ = std::move(handler); }

void MethodChannel::invokeMethod(const QString& method, const MethodArguments& arguments,
                                 std::function<void(MethodReply)> onReply) {
  const auto other = side_ == Side::Host ? Side::Library : Side::Host;
  if (!registry_) {
    if (onReply) onReply(MethodReply::error("channel_closed", "The channel registry is gone"));
    return;
  }
  registry_->send(name_, other, MethodCall{method, arguments}, std::move(onReply));
}

QCoro::Task<MethodReply> MethodChannel::call(QString method, MethodArguments arguments) {
  // The reply arrives through a queued hop, so a signal on a short-lived receiver carries it
  // back into the coroutine.
  auto waiter = std::make_unique<ReplyWaiter>();
  auto reply = std::make_shared<MethodReply>();
  auto arrived = std::make_shared<bool>(false);
  // If the coroutine is destroyed while it waits, the waiter goes with it. The guard then reads
  // null, and a late reply writes only to the shared values.
  QPointer<ReplyWaiter> guard(waiter.get());
  invokeMethod(method, arguments, [reply, arrived, guard](MethodReply r) {
    *reply = std::move(r);
    *arrived = true;
    if (guard) Q_EMIT guard->done();
  });
  // With the registry gone, invokeMethod() replies before it returns, so done() has already fired.
  // Waiting for it then would never end.
  if (!*arrived) co_await qCoro(waiter.get(), &ReplyWaiter::done);
  co_return *reply;
}

void MethodChannel::dispatch(const MethodCall& call, MethodResult result) {
  if (!handler_) {
    result.notImplemented();
    return;
  }
  handler_(call, std::move(result));
}

ChannelRegistry::ChannelRegistry(QObject* parent) : QObject(parent) {}

ChannelRegistry::~ChannelRegistry() {
  // Channel ends are children; detach them first so that they do not call back into a half
  // destroyed registry.
  for (auto* c : hostEnds_) c->registry_ = nullptr;
  for (auto* c : libraryEnds_) c->registry_ = nullptr;
}

MethodChannel* ChannelRegistry::hostChannel(const QString& name) {
  return end(name, MethodChannel::Side::Host);
}

MethodChannel* ChannelRegistry::libraryChannel(const QString& name) {
  return end(name, MethodChannel::Side::Library);
}

QStringList ChannelRegistry::hostChannelNames() const { return hostEnds_.keys(); }

MethodChannel* ChannelRegistry::end(const QString& name, MethodChannel::Side side) {
  auto& ends = side == MethodChannel::Side::Host ? hostEnds_ : libraryEnds_;
  if (auto* existing = ends.value(name)) return existing;
  // The registry is also the QObject parent, so its destruction deletes the channel.
  auto* channel = new MethodChannel(this, name, side, this);
  ends.insert(name, channel);
  return channel;
}

void ChannelRegistry::forget(MethodChannel* channel) {
  auto& ends = channel->side() == MethodChannel::Side::Host ? hostEnds_ : libraryEnds_;
  // A channel can also be constructed directly under a name already in use. Comparing pointers
  // keeps its destruction from removing the registered end.
  if (ends.value(channel->name()) == channel) ends.remove(channel->name());
}

void ChannelRegistry::send(const QString& name, MethodChannel::Side toSide, MethodCall call,
                           std::function<void(MethodReply)> onReply) {
  QPointer<ChannelRegistry> self(this);
  // Replies travel back to the registry's thread, queued, whichever thread answers.
  MethodResult result([self, onReply = std::move(onReply)](MethodReply reply) {
    if (!onReply) return;
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(), [onReply, reply = std::move(reply)]() mutable { onReply(std::move(reply)); },
        Qt::QueuedConnection);
  });
  QMetaObject::invokeMethod(
      this,
      [this, name, toSide, call = std::move(call), result]() mutable {
        auto& ends = toSide == MethodChannel::Side::Host ? hostEnds_ : libraryEnds_;
        // The lookup happens on delivery, not when send() is called, so an end created in between
        // is still found.
        MethodChannel* target = ends.value(name);
        if (!target) {
          result.notImplemented();
          return;
        }
        target->dispatch(call, std::move(result));
      },
      Qt::QueuedConnection);
}

}  // namespace platform

#include "method_channel.moc"
