/*
 * Defines the diagnostics logging category, with debug messages off by default.
 */
#include "diagnostics_logging.h"

Q_LOGGING_CATEGORY(lcDiagnostics, "plenvik.diagnostics", QtInfoMsg)
