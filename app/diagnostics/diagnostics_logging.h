#pragma once
// The Qt logging category of the diagnostics, "plenvik.diagnostics" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)
