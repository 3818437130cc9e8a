/*
 * Defines the backend's logging category, with debug messages off by default.
 */
#include "backend_logging.h"

Q_LOGGING_CATEGORY(lcBackend, "plenvik.backend", QtInfoMsg)
