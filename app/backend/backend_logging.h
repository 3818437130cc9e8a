#pragma once
// The Qt logging category of the backend access, "plenvik.backend" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcBackend)
