#pragma once
// A world for the catalogue, the orders and the payment pages: the user world (the development
// backend in this process, a host chosen, a started router) with the plans' holders, the
// desktop's URL opener recorded, and helpers for the store's controls.

#include "../account_centre/user_world.h"
#include "recorded_urls.h"

#include "app/core/app_config.h"
#include "app/core/models/plan.h"
#include "app/plans/owned_plans.h"
#include "app/plans/plan_catalogue.h"
#include "app/shell/shell_services.h"

#include <QStringList>

namespace planstest {

class PlansWorld : public usertest::UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    app::registerPlans(app::ServiceLocator::instance());
    testsupport::recordDesktopUrls(opened);
  }

  app::PlanCatalogue& store() { return app::planCatalogue(); }
  static QStringList pids(const QList<app::Plan>& list) {
    QStringList out;
    for (const app::Plan& p : list) out << p.pid.value_or(QStringLiteral("?"));
    return out;
  }

  // The store's controls, as the control endpoint runs them.
  devstack::StoreAreas& storeState() { return stack->state().store; }
  void armRefusal(const char* path, const QString& reason, int times = 1) {
    stack->state().accountAreas.refusals.insert(QString::fromLatin1(path),
                                                devstack::AccountAreas::Armed{reason, times});
  }
  // The next answer of the chosen host is this "data".
  void answerNextWith(Json data) {
    devstack::HostFault f;
    f.kind = QStringLiteral("status");
    f.status = 200;
    f.body = Json{{"data", std::move(data)}};
    f.times = 1;
    host(hub(0))->setFault(f);
  }
  // The requests since `seq` to a path (current or legacy form).
  Json requestsTo(const QString& path, qint64 since = 0) {
    Json out = Json::array();
    for (const Json& r : requests(since))
      if (backendtest::q(r.value("path", Json(""))) == path) out.push_back(r);
    return out;
  }

  // The store's remote keys as the stack configures them, applied as a configuration would.
  void applyStoreKeys() {
    const Json& keys = stack->state().configKeys;
    for (const char* key :
         {"payment_methods", "rec_payment_methods", "max_extra_devices", "payment_inquiry_link"})
      if (keys.contains(key))
        app::service<app::RemoteConfig>().keyMap[QString::fromLatin1(key)] =
            backendtest::q(keys[key]);
  }
  // Lets real I/O run (no virtual time passes) until the condition holds.
  static bool settleUntil(const std::function<bool()>& condition, int realMs = 5000) {
    return testsupport::waitFor(condition, realMs);
  }

  QStringList opened;
};

}  // namespace planstest
