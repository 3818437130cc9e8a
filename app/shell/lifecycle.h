#pragma once
// The lifecycle every screen and stateful control follows. A screen is a QML view with a C++
// state object:
// 1. creation: the state's fields take their defaults (flags false, counters 0, texts empty,
//    lists empty, services from the service locator);
// 2. init, once the view is complete and before it is first used: listeners, observers and
//    subscriptions are registered, in the screen's own order; fields that need the view are set
//    here, once (`Late<T>`);
// 3. disposal, when the view goes: first the state's own resources in the order they were
//    registered with `onDispose` (listeners removed, controllers and notifiers released, timers
//    cancelled, subscriptions cancelled, observers removed), then the animations the state
//    drives (`onDisposeTicker`), then the base;
// 4. asynchronous work that outlives the screen checks that it is still mounted (`guard()`,
//    a QPointer) before it touches the screen.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace app {

// A field set once, in init.
template <typename T>
class Late {
 public:
  void set(T value) {
    if (value_) throw std::logic_error("a late field is set only once");
    value_ = std::move(value);
  }
  bool isSet() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
};

class ScreenState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ANONYMOUS
  Q_INTERFACES(QQmlParserStatus)
 public:
  explicit ScreenState(QObject* parent = nullptr) : QObject(parent) {}
  ~ScreenState() override { dispose(); }

  // Between init and disposal.
  bool isMounted() const { return mounted_ && !disposed_; }
  // For asynchronous work: null once the screen is gone.
  QPointer<ScreenState> guard() { return QPointer<ScreenState>(this); }

  void classBegin() override {}
  void componentComplete() override {
    if (mounted_) return;
    mounted_ = true;
    init();
  }

 protected:
  virtual void init() {}
  // Registers the release of one resource; releases run in registration order.
  void onDispose(std::function<void()> release) { releases_.push_back(std::move(release)); }
  // Registers the release of the animations the state drives; runs after every other release.
  void onDisposeTicker(std::function<void()> release) { tickers_.push_back(std::move(release)); }
  // Runs the releases now (a derived state calls it first in its destructor when its releases
  // touch its own members).
  void dispose() {
    if (disposed_) return;
    disposed_ = true;
    auto releases = std::move(releases_);
    for (auto& r : releases) r();
    auto tickers = std::move(tickers_);
    for (auto& t : tickers) t();
  }

 private:
  bool mounted_ = false;
  bool disposed_ = false;
  std::vector<std::function<void()>> releases_;
  std::vector<std::function<void()>> tickers_;
};

}  // namespace app
