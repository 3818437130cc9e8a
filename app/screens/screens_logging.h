#pragma once
// The Qt logging category of the screens, "plenvik.screens" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcScreens)
