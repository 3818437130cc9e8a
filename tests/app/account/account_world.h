#pragma once
// A world for the account tests: the backend world with the development backend running in
// this process and chosen as the host, and helpers for its account controls.

#include "../backend/backend_world.h"

#include "app/account/account_validators.h"
#include "app/backend/api_errors.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <functional>

namespace accounttest {

using backendtest::q;

inline constexpr const char* kDemo = "demo";
inline constexpr const char* kDemoPassword = "plenvik-demo";

class AccountWorld : public backendtest::BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    startStack();
    useHost(hub(0));
    app::service<app::LocaleModel>();  // the shipped tables
  }

  Json accountsControl(const char* action, const Json& body) {
    return stack->state().accounts.control(QString::fromLatin1(action), body);
  }
  Json accounts() const { return stack->state().accounts.describe(); }
  // The account of a name as the control lists it.
  Json account(const std::string& name) const {
    const Json all = accounts();
    for (const Json& a : all["accounts"])
      if (a.value("name", std::string()) == name) return a;
    return Json();
  }

  // The parameters of the last request to a path (current or legacy).
  Json lastParams(const std::string& path) const {
    Json found;
    const Json all = requests();
    for (const Json& r : all)
      if (r.value("path", std::string()) == path) found = r["params"];
    return found;
  }
  int countRequests(const std::string& path, qint64 since = 0) const {
    int n = 0;
    const Json all = requests(since);
    for (const Json& r : all)
      if (r.value("path", std::string()) == path) ++n;
    return n;
  }

  // The failure message of a task that must fail.
  template <typename T>
  QString failureOf(QCoro::Task<T> task) {
    try {
      await(std::move(task));
    } catch (const std::exception& e) {
      return messageOf(std::current_exception());
    }
    ADD_FAILURE() << "the task did not fail";
    return {};
  }
  static QString messageOf(const std::exception_ptr& e);

  // Lets queued work run (real events, due virtual timers) until `done` holds or 5 s pass.
  bool settle(const std::function<bool()>& done = {}) {
    return testsupport::waitFor(
               [&] {
                 clock->advance(app::Milliseconds(0));
                 return done ? done() : false;
               },
               done ? 5000 : 100) ||
           !done;
  }

  QString tr(const QString& key) const { return app::service<app::LocaleModel>().translate(key); }
  QString trFirst(const QStringList& keys) const {
    return app::service<app::LocaleModel>().translateFirst(keys);
  }
};

}  // namespace accounttest
