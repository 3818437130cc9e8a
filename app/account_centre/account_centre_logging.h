#pragma once
// The Qt logging category of the account centre, "plenvik.account_centre" (what each level
// means: app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAccountCentre)
