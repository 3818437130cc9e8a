#pragma once
// A clean start-up world for one test: virtual time, inline log I/O, empty registries, a
// recording tray and an offscreen engine and window bound to the toolkit.

#include "app/core/clock.h"
#include "app/core/notifications.h"
#include "app/core/preference_store.h"
#include "app/core/prod_log.h"
#include "app/core/service_locator.h"
#include "app/core/service_setup.h"
#include "app/core/startup.h"
#include "app/core/toolkit.h"
#include "app/core/tray.h"
#include "app/core/window_manager.h"
#include "platform/config/settings.h"
#include "platform/keychain/file_store.h"
#include "platform/keychain/secure_store.h"

#include "test_env.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QtCore/QFuture>

#include <gtest/gtest.h>

extern void qml_register_types_Plenvik_Core();

namespace coretest {

inline void registerQmlOnce() {
  static bool done = false;
  if (!done) qml_register_types_Plenvik_Core();
  done = true;
}

// The message lines of logs.txt, in order.
inline QStringList prodLines(const QString& path) {
  QStringList out;
  for (const QString& line : testsupport::readText(path).split(QLatin1Char('\n')))
    if (line.startsWith(QStringLiteral("│ 🐛 "))) out << line.mid(5);
  return out;
}

// True when `expected` appears in `lines` in this order (other lines may stand between).
inline bool inOrder(const QStringList& lines, const QStringList& expected,
                    QString* missing = nullptr) {
  qsizetype at = 0;
  for (const QString& e : expected) {
    at = lines.indexOf(e, at);
    if (at < 0) {
      if (missing) *missing = e;
      return false;
    }
    ++at;
  }
  return true;
}

namespace detail {
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};
template <typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
struct Done {};
inline QCoro::Task<Done> asDone(QCoro::Task<> task) {
  co_await std::move(task);
  co_return Done{};
}
}  // namespace detail

// Runs a task while virtual time moves by `within` (events drained); the outcome says whether
// it finished, with its value or failure.
template <typename T>
std::shared_ptr<detail::Outcome<T>> finish(app::VirtualClock& clock, QCoro::Task<T> task,
                                           app::Milliseconds within = app::Milliseconds(0)) {
  auto out = std::make_shared<detail::Outcome<T>>();
  detail::keep(std::move(task), out);
  clock.advance(within);
  return out;
}
inline std::shared_ptr<detail::Outcome<detail::Done>> finish(
    app::VirtualClock& clock, QCoro::Task<> task, app::Milliseconds within = app::Milliseconds(0)) {
  return finish(clock, detail::asDone(std::move(task)), within);
}

class CoreWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    emptyLocator();
    app::subscribeProductionLog();  // the categories' info lines reach logs.txt
    // Secure values go to the encrypted file store in the test's own HOME, never to a keychain
    // the machine may have.
    platform::Settings::instance().reset();
    platform::Settings::instance().set(QStringLiteral("keychain.backend"), "file");
    auto recording = std::make_unique<app::RecordingTray>();
    tray = recording.get();
    app::ServiceLocator::instance().registerSingleton<app::TrayService>(std::move(recording));
    registerQmlOnce();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(&engine, &QQmlEngine::warnings,
                     [this](const QList<QQmlError>& w) { qmlWarnings += w; });
    QDir().mkpath(appDataDir());
    app::service<app::Toolkit>().attach(&engine, &window);
    app::service<app::WindowManager>().attach(&window);
  }
  void TearDown() override {
    EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.first().toString().toStdString();
    app::service<app::Toolkit>().attach(nullptr, nullptr);
    app::service<app::WindowManager>().attach(nullptr);
    app::ServiceLocator::instance().reset();
    platform::Settings::instance().reset();
    platform::setSecureStoreFactory({});
    // The disk work still running goes into this test's HOME, which goes when the test ends.
    platform::EncryptedFileStore::settle();
  }

  // Everything the locator holds goes (a new process's start); the log's disk work runs inline.
  static void emptyLocator() {
    app::ServiceLocator::instance().reset();
    app::ServiceLocator::instance().registerSingleton<app::LogFlushRunner>(
        std::make_shared<app::InlineLogFlush>());
  }

  // The preference store that set-up makes opens its platform store with `open` (none: none)
  // and keeps its fallback values in `fallback`.
  static void givePreferenceSources(app::GivenPreferenceSources::Opener open,
                                    app::SecureStorePtr fallback = {}) {
    auto& locator = app::ServiceLocator::instance();
    locator.forget<app::PreferenceSources>();
    locator.registerSingleton<app::PreferenceSources>(
        std::make_shared<app::GivenPreferenceSources>(std::move(open), std::move(fallback)));
  }

  // The task's value once it finished within `within` of virtual time (fails the test otherwise).
  template <typename T>
  T result(QCoro::Task<T> task, app::Milliseconds within = app::Milliseconds(0)) {
    auto out = finish(clock.get(), std::move(task), within);
    EXPECT_TRUE(out->done) << "the task did not finish";
    if (out->error) std::rethrow_exception(out->error);
    return out->value.value_or(T{});
  }
  void complete(QCoro::Task<> task, app::Milliseconds within = app::Milliseconds(0)) {
    result(detail::asDone(std::move(task)), within);
  }

  QString appDataDir() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  }
  QString logPath() const { return QDir(appDataDir()).filePath(QStringLiteral("logs.txt")); }
  QStringList lines() const { return prodLines(logPath()); }
  QString rootName() const {
    auto* root = app::service<app::Toolkit>().rootItem();
    return root ? root->objectName() : QString();
  }
  QString rootText(const QString& objectName) const {
    auto* root = app::service<app::Toolkit>().rootItem();
    auto* item = root ? root->findChild<QObject*>(objectName) : nullptr;
    return item ? item->property("text").toString() : QString();
  }

  app::ScopedVirtualClock clock;
  app::RecordingTray* tray = nullptr;
  QQmlEngine engine;
  QQuickWindow window;
  QList<QQmlError> qmlWarnings;
};

}  // namespace coretest
