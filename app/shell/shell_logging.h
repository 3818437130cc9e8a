#pragma once
// The Qt logging category of the shell's UI services, "plenvik.shell" (what each level means:
// app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcShell)
