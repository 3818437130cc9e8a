#pragma once
// The texts that more than one page of plans and payments shows: a key translated with its
// placeholders, an order's or a plan's device count and allowance, and the checks of the plan
// upgrade entry that the store page and the upgrade card share.

#include "app/core/locale_model.h"
#include "app/core/models/access.h"

#include <QString>

namespace app {

QString planText(const QString& key, const Placeholders& params = {});
// "plan_device" for one device, else "plan_device_plural", with "count".
QString devicesText(qint64 link);
// "plan_data" with "data": "unlimited" for a negative allowance, else its byte size.
QString allowanceText(qint64 flow);
// A name, its devices and its allowance, joined by ", ".
QString planSummaryLine(const QString& name, qint64 link, qint64 flow);

// Whether the upgrade is offered for an order: review mode off, "plan_upgrade_status" truthy
// (absent counts as on), the order the user's current one and of this brand.
bool upgradeOfferedFor(const Access& order);
// The label of the upgrade entry: the first of "plan_upgrade_navigate_button",
// "plan_upgrade_button" and "upgrade" that exists.
QString upgradeEntryLabel();

}  // namespace app
