#include "service_locator.h"

#include <cstdlib>
#include <utility>

namespace app {

ServiceLocator& ServiceLocator::instance() {
  // At the end of the process the objects go through reset(), newest first and with the
  // locator already empty, as in a test's reset: a destructor that asks the locator for another
  // object (the user model leaving the core's user state) finds none instead of a map half
  // destroyed.
  static ServiceLocator* locator = [] {
    auto* made = new ServiceLocator;
    std::atexit([] { instance().reset(); });
    return made;
  }();
  return *locator;
}

ServiceLocator::Entry& ServiceLocator::fresh(std::type_index type) {
  auto it = entries_.find(type);
  if (it != entries_.end() && !allowReassignment_)
    throw std::logic_error(std::string("service registered twice: ") + type.name());
  if (it == entries_.end()) order_.push_back(type);
  Entry& e = entries_[type];
  // A replaced asynchronous entry keeps its event for those already waiting on it; they are
  // woken by the new registration's readiness through the generation check in runAsync.
  std::unique_ptr<AsyncEvent> previous = std::move(e.ready);
  e = Entry{};
  e.generation = ++nextGeneration_;
  if (previous && !previous->isSet()) {
    AsyncEvent* next = e.ready.get();
    QObject::connect(next, &AsyncEvent::fired, previous.get(), [p = previous.get()] { p->set(); });
    previous.release()->setParent(next);
  }
  auto old = std::exchange(registered_, std::make_unique<AsyncEvent>());
  old->set();
  return e;
}

std::shared_ptr<void> ServiceLocator::resolve(std::type_index type) {
  auto it = entries_.find(type);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (!e.ready->isSet() || e.error) return nullptr;
  if (!e.instance && e.lazy) e.instance = e.lazy();
  return e.instance;
}

void ServiceLocator::startAsync(std::type_index type, quint64 generation,
                                std::vector<std::type_index> dependsOn,
                                std::function<QCoro::Task<std::shared_ptr<void>>()> factory) {
  runAsync(type, generation, std::move(dependsOn), std::move(factory));
}

QCoro::Task<> ServiceLocator::runAsync(
    std::type_index type, quint64 generation, std::vector<std::type_index> dependsOn,
    std::function<QCoro::Task<std::shared_ptr<void>>()> factory) {
  std::shared_ptr<void> made;
  std::exception_ptr error;
  try {
    for (const auto& dep : dependsOn) co_await awaitReady(dep);
    made = co_await factory();
  } catch (...) {
    error = std::current_exception();
  }
  auto it = entries_.find(type);
  if (it == entries_.end() || it->second.generation != generation) co_return;  // replaced meanwhile
  Entry& e = it->second;
  e.instance = std::move(made);
  e.error = error;
  e.pending = false;
  if (!e.signalsReady || e.signalled || error) e.ready->set();
}

void ServiceLocator::signalReady(std::type_index type) {
  auto it = entries_.find(type);
  if (it == entries_.end() || !it->second.signalsReady || it->second.ready->isSet()) return;
  it->second.signalled = true;
  if (!it->second.pending) it->second.ready->set();
}

QCoro::Task<> ServiceLocator::awaitReady(std::type_index type) {
  for (;;) {
    auto it = entries_.find(type);
    if (it == entries_.end()) {
      AsyncEvent* next = registered_.get();
      co_await next->wait();
      continue;
    }
    const quint64 generation = it->second.generation;
    AsyncEvent* ready = it->second.ready.get();
    if (!ready->isSet()) co_await ready->wait();
    it = entries_.find(type);
    if (it == entries_.end() || it->second.generation != generation) continue;
    if (it->second.error) std::rethrow_exception(it->second.error);
    co_return;
  }
}

QCoro::Task<> ServiceLocator::allReady() {
  std::vector<std::type_index> types;
  for (const auto& [type, entry] : entries_) types.push_back(type);
  for (const auto& type : types) co_await awaitReady(type);
}

std::vector<std::type_index> ServiceLocator::registrationOrder() const {
  std::vector<std::type_index> out;
  for (const auto& type : order_)
    if (auto it = entries_.find(type); it != entries_.end() && !it->second.madeOnDemand)
      out.push_back(type);
  return out;
}

void ServiceLocator::reset() {
  // Taken out first: an object's destructor that asks for another finds the locator empty
  // (and may make a fresh one, released below) rather than half torn down.
  std::map<std::type_index, Entry> entries = std::exchange(entries_, {});
  const std::vector<std::type_index> order = std::exchange(order_, {});
  allowReassignment_ = false;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto entry = entries.find(*it);
    if (entry != entries.end()) entry->second.instance.reset();
  }
  entries.clear();
  if (!entries_.empty()) reset();
}

}  // namespace app
