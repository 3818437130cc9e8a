#pragma once
// Named method channels between the application library and its native host.
//
// A channel carries calls in both directions: the library calls methods that the host
// answers, and the host calls back into the library. Every call carries one map of texts and
// is answered exactly once: with a value, with an error (code, message, details) or with
// "not implemented". Handlers always run on the thread the registry lives on (the GUI
// thread), queued, never inside the caller's stack; answers may be given from any thread and
// reach the caller on the registry's thread.

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace platform {

using MethodArguments = QMap<QString, QString>;

struct MethodCall {
  QString method;
  MethodArguments arguments;

  // The text under `key`, or an empty text when the key is absent.
  QString argument(const QString& key) const { return arguments.value(key); }
  bool hasArgument(const QString& key) const { return arguments.contains(key); }
};

// What a caller receives.
struct MethodReply {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  QVariant value;    // Success
  QString code;      // Error
  QString message;   // Error
  QVariant details;  // Error

  bool isSuccess() const { return kind == Kind::Success; }
  bool isError() const { return kind == Kind::Error; }
  bool isNotImplemented() const { return kind == Kind::NotImplemented; }

  static MethodReply success(QVariant v) { return {Kind::Success, std::move(v), {}, {}, {}}; }
  static MethodReply error(QString c, QString m = {}, QVariant d = {}) {
    return {Kind::Error, {}, std::move(c), std::move(m), std::move(d)};
  }
  static MethodReply notImplemented() { return {}; }
};

// The one-shot answer handle given to a handler. Copies share one guard: the first answer
// wins and every later one is ignored (its call returns false). A handle whose last copy is
// dropped without an answer answers with the error "no_answer", so a caller never waits
// forever on a forgotten call.
class MethodResult {
 public:
  using Deliver = std::function<void(MethodReply)>;

  explicit MethodResult(Deliver deliver);
  MethodResult(const MethodResult&) = default;
  MethodResult& operator=(const MethodResult&) = default;

  bool success(const QVariant& value = {}) const { return answer(MethodReply::success(value)); }
  bool error(const QString& code, const QString& message = {}, const QVariant& details = {}) const {
    return answer(MethodReply::error(code, message, details));
  }
  bool notImplemented() const { return answer(MethodReply::notImplemented()); }
  bool answer(MethodReply reply) const;

  bool isAnswered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using MethodHandler = std::function<void(const MethodCall&, MethodResult)>;

class ChannelRegistry;

// One end of a named channel. The host end installs the handler for library calls and calls
// back into the library; the library end does the opposite. Both ends of one name meet in the
// registry.
class MethodChannel : public QObject {
  Q_OBJECT
 public:
  enum class Side { Host, Library };

  MethodChannel(ChannelRegistry* registry, QString name, Side side, QObject* parent = nullptr);
  ~MethodChannel() override;

  const QString& name() const { return name_; }
  Side side() const { return side_; }

  // Installs the handler for calls that come from the other end (none: every call is
  // answered "not implemented").
  void setMethodCallHandler(MethodHandler handler);

  // Calls a method on the other end. `onReply` runs exactly once on the registry's thread.
  void invokeMethod(const QString& method, const MethodArguments& arguments,
                    std::function<void(MethodReply)> onReply = {});

  // The same as a coroutine.
  QCoro::Task<MethodReply> call(QString method, MethodArguments arguments = {});

 private:
  friend class ChannelRegistry;
  void dispatch(const MethodCall& call, MethodResult result);

  QPointer<ChannelRegistry> registry_;
  QString name_;
  Side side_;
  MethodHandler handler_;
};

// The process-wide meeting point of channel ends, owned by the host and handed to the
// library when it starts.
class ChannelRegistry : public QObject {
  Q_OBJECT
 public:
  explicit ChannelRegistry(QObject* parent = nullptr);
  ~ChannelRegistry() override;

  // Creates the host end or library end of a channel; the registry owns it. Asking again for
  // the same end returns the existing one.
  MethodChannel* hostChannel(const QString& name);
  MethodChannel* libraryChannel(const QString& name);

  // Names of channels that have a host end.
  QStringList hostChannelNames() const;

 private:
  friend class MethodChannel;
  MethodChannel* end(const QString& name, MethodChannel::Side side);
  void send(const QString& name, MethodChannel::Side toSide, MethodCall call,
            std::function<void(MethodReply)> onReply);
  void forget(MethodChannel* channel);

  QMap<QString, MethodChannel*> hostEnds_;
  QMap<QString, MethodChannel*> libraryEnds_;
};

}  // namespace platform
