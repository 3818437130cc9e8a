#pragma once
// The Qt logging category of the plans and payments, "plenvik.plans" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPlans)
