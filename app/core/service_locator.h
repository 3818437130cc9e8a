#pragma once
// The one registry of the process's long-lived objects, keyed by type: the only way objects
// reach each other. An interface that a lower folder declares is registered by the folder that
// implements it (register<Folder>, called in dependency order at the library's entry), at once,
// lazily at first use, asynchronously, or once the services it depends on are ready; callers
// fetch it by type or wait until it is ready. A concrete object with no interface of its own
// (the router, the locale model, the remote configuration) is made by the locator at its first
// use (service<T>()). Everything the locator holds goes with reset(), newest first, which is
// how tests start from nothing.

#include "async.h"

#include <QObject>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

class ServiceLocator {
 public:
  static ServiceLocator& instance();

  // Accept a later registration of a type in place of the earlier one.
  void setAllowReassignment(bool allow) { allowReassignment_ = allow; }

  template <typename T>
  void registerSingleton(std::shared_ptr<T> instance) {
    Entry& e = fresh(typeid(T));
    e.instance = std::move(instance);
    e.ready->set();
  }

  template <typename T>
  void registerLazy(std::function<std::shared_ptr<T>()> factory) {
    Entry& e = fresh(typeid(T));
    e.lazy = [factory = std::move(factory)]() -> std::shared_ptr<void> { return factory(); };
    e.ready->set();
  }

  // Starts the factory now; the type is ready when it completes.
  template <typename T>
  void registerAsync(std::function<QCoro::Task<std::shared_ptr<T>>()> factory,
                     std::vector<std::type_index> dependsOn = {}) {
    Entry& e = fresh(typeid(T));
    e.pending = true;
    const quint64 generation = e.generation;
    startAsync(typeid(T), generation, std::move(dependsOn),
               [factory = std::move(factory)]() -> QCoro::Task<std::shared_ptr<void>> {
                 std::shared_ptr<T> made = co_await factory();
                 co_return std::static_pointer_cast<void>(made);
               });
  }

  // Starts the factory now; the type becomes ready only when the service itself reports it with
  // signalReady<T>() (which may come before the factory has returned).
  template <typename T>
  void registerSignalling(std::function<QCoro::Task<std::shared_ptr<T>>()> factory) {
    Entry& e = fresh(typeid(T));
    e.pending = true;
    e.signalsReady = true;
    const quint64 generation = e.generation;
    startAsync(typeid(T), generation, {},
               [factory = std::move(factory)]() -> QCoro::Task<std::shared_ptr<void>> {
                 std::shared_ptr<T> made = co_await factory();
                 co_return std::static_pointer_cast<void>(made);
               });
  }
  // A self-signalling service reports that it is ready. Nothing when the type is not
  // registered or already ready.
  template <typename T>
  void signalReady() {
    signalReady(typeid(T));
  }
  void signalReady(std::type_index type);

  // Constructs the service once every dependency is ready.
  template <typename T>
  void registerWhenReady(std::function<std::shared_ptr<T>()> factory,
                         std::vector<std::type_index> dependsOn) {
    registerAsync<T>([factory = std::move(
                          factory)]() -> QCoro::Task<std::shared_ptr<T>> { co_return factory(); },
                     std::move(dependsOn));
  }

  template <typename T>
  bool isRegistered() const {
    return entries_.count(typeid(T)) > 0;
  }
  template <typename T>
  bool isReady() const {
    auto it = entries_.find(typeid(T));
    return it != entries_.end() && it->second.ready->isSet() && !it->second.error;
  }

  // The ready service, created on first use for a lazy one; nullptr when it is not registered
  // or not ready yet.
  template <typename T>
  std::shared_ptr<T> find() {
    return std::static_pointer_cast<T>(resolve(typeid(T)));
  }
  // The same, failing when the service is not there.
  template <typename T>
  std::shared_ptr<T> get() {
    auto s = find<T>();
    if (!s) throw std::logic_error(std::string("service not ready: ") + typeid(T).name());
    return s;
  }
  // The registered object of the type; one that nobody registered is made now (with its
  // default constructor) and kept. Fails like get() for a registered one that is not ready.
  template <typename T>
  T& service() {
    // A QML singleton keeps its constructor private (QML would make its own otherwise) and
    // names the locator its friend.
    if (entries_.count(typeid(T)) == 0) {
      registerSingleton(std::shared_ptr<T>(new T()));
      entries_[typeid(T)].madeOnDemand = true;
    }
    return *get<T>();
  }

  // True once the object of a registered type exists (a lazy one after its first use).
  template <typename T>
  bool isMade() const {
    auto it = entries_.find(typeid(T));
    return it != entries_.end() && it->second.instance != nullptr;
  }

  // Drops the object of a concrete type; its next use makes a fresh one (a test's restart).
  template <typename T>
  void forget() {
    entries_.erase(typeid(T));
    std::erase(order_, std::type_index(typeid(T)));
  }

  // Waits until the type is registered and ready, then gives it.
  template <typename T>
  QCoro::Task<std::shared_ptr<T>> getAsync() {
    co_await awaitReady(typeid(T));
    co_return get<T>();
  }

  QCoro::Task<> awaitReady(std::type_index type);
  // Waits until every registration made so far is ready; fails when a factory failed.
  QCoro::Task<> allReady();

  // The registered types in the order of their first registration (not the objects made on
  // demand).
  std::vector<std::type_index> registrationOrder() const;

  // Forgets every registration and releases the objects, the last registered first (tests).
  void reset();

 private:
  struct Entry {
    std::shared_ptr<void> instance;
    std::function<std::shared_ptr<void>()> lazy;
    std::unique_ptr<AsyncEvent> ready = std::make_unique<AsyncEvent>();
    std::exception_ptr error;
    bool pending = false;
    bool signalsReady = false;
    bool signalled = false;
    bool madeOnDemand = false;
    quint64 generation = 0;
  };

  Entry& fresh(std::type_index type);
  std::shared_ptr<void> resolve(std::type_index type);
  void startAsync(std::type_index type, quint64 generation, std::vector<std::type_index> dependsOn,
                  std::function<QCoro::Task<std::shared_ptr<void>>()> factory);
  QCoro::Task<> runAsync(std::type_index type, quint64 generation,
                         std::vector<std::type_index> dependsOn,
                         std::function<QCoro::Task<std::shared_ptr<void>>()> factory);

  std::map<std::type_index, Entry> entries_;
  std::vector<std::type_index> order_;
  // Signals waiters that a type was registered.
  std::unique_ptr<AsyncEvent> registered_ = std::make_unique<AsyncEvent>();
  bool allowReassignment_ = false;
  quint64 nextGeneration_ = 0;
};

// The object of the type from the process's locator (ServiceLocator::service).
template <typename T>
T& service() {
  return ServiceLocator::instance().service<T>();
}

// The same object, held: a coroutine that uses it across a wait keeps it alive even when the
// locator lets it go meanwhile (a test's reset).
template <typename T>
std::shared_ptr<T> heldService() {
  ServiceLocator& locator = ServiceLocator::instance();
  locator.service<T>();
  return locator.get<T>();
}

// The registered object of an interface, else one of `Default` made now and registered (the
// platform's own: the system tray, no notifications, Qt's connectivity); a test registers its
// own first and the reset takes it away.
template <typename T, typename Default>
T& serviceOr() {
  ServiceLocator& locator = ServiceLocator::instance();
  if (auto registered = locator.find<T>()) return *registered;
  auto made = std::make_shared<Default>();
  locator.registerSingleton<T>(made);
  return *made;
}

// The registered object of a type whose class itself does its work the default way (a lower
// folder's steps that an upper folder may register), else a fresh one of the class.
template <typename T>
std::shared_ptr<T> registeredOrDefault() {
  if (auto registered = ServiceLocator::instance().find<T>()) return registered;
  return std::make_shared<T>();
}

}  // namespace app
