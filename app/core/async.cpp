/*
 * Races a task without a result against a time limit, keeping the outcome in a shared state that
 * the task can still write to after the waiter has left.
 */
#include "async.h"

namespace app {

namespace detail {
QCoro::Task<> runRaceVoid(QCoro::Task<> task, std::shared_ptr<RaceState> state,
                          QPointer<AsyncEvent> event) {
  try {
    co_await std::move(task);
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  // The event is gone when the limit passed first and awaitWithin() has returned.
  if (event) event->set();
}
}  // namespace detail

QCoro::Task<bool> awaitWithin(QCoro::Task<> task, Milliseconds limit) {
  auto event = std::make_unique<AsyncEvent>();
  auto state = std::make_shared<detail::RaceState>();
  detail::runRaceVoid(std::move(task), state, QPointer<AsyncEvent>(event.get()));
  // A task that finished without suspending needs no timer.
  if (!state->done) {
    AsyncEvent* e = event.get();
    singleShot(limit, e, [e] { e->set(); });
    co_await e->wait();
  }
  if (!state->done) co_return false;
  if (state->error) std::rethrow_exception(state->error);
  co_return true;
}

}  // namespace app
