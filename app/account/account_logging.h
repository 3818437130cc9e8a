#pragma once
// The Qt logging category of the account and sign-in, "plenvik.account" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAccount)
