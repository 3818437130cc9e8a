/*
 * Builds the translated lines that describe a plan or an order, and decides whether the upgrade
 * entry is offered. The text functions build on one another: the summary line joins the device and
 * allowance texts, and these go through planText for the language in use.
 */
#include "plan_texts.h"

#include "app/backend/remote_config.h"
#include "app/core/app_config.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"
#include "app/shell/byte_size.h"
#include "app/shell/state_providers.h"

namespace app {

QString planText(const QString& key, const Placeholders& params) {
  LocaleModel::Lookup lookup;
  lookup.params = params;
  return service<LocaleModel>().translate(key, lookup);
}

// Zero devices take the plural key as well; only exactly 1 is singular.
QString devicesText(qint64 link) {
  return planText(link == 1 ? QStringLiteral("plan_device") : QStringLiteral("plan_device_plural"),
                  {{QStringLiteral("count"), QString::number(link)}});
}

QString allowanceText(qint64 flow) {
  return planText(QStringLiteral("plan_data"),
                  {{QStringLiteral("data"),
                    flow < 0 ? planText(QStringLiteral("unlimited")) : formatByteSize(flow)}});
}

QString planSummaryLine(const QString& name, qint64 link, qint64 flow) {
  return name + QStringLiteral(", ") + devicesText(link) + QStringLiteral(", ") +
         allowanceText(flow);
}

// The checks run from the app-wide switches to the order itself. A user without a current order,
// or an order without an id or an app value, gets no offer, since a missing value cannot be
// matched.
bool upgradeOfferedFor(const Access& order) {
  const RemoteConfig& remote = service<RemoteConfig>();
  if (remote.appReviewSwitch) return false;
  if (!isTruthy(std::optional<QString>(
          remote.value(QStringLiteral("plan_upgrade_status"), QStringLiteral("true")))))
    return false;
  const UserRecord* user = userModel().currentUser();
  if (!user || !user->oid || order.oid.is_null() || order.oidText() != *user->oid) return false;
  return !order.app.is_null() && textForm(order.app) == service<AppConfigService>().brand();
}

QString upgradeEntryLabel() {
  return service<LocaleModel>().translateFirst({QStringLiteral("plan_upgrade_navigate_button"),
                                                QStringLiteral("plan_upgrade_button"),
                                                QStringLiteral("upgrade")});
}

}  // namespace app
