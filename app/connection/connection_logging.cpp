/*
 * Defines the connection log category, enabled from info level upwards by default.
 */
#include "connection_logging.h"

Q_LOGGING_CATEGORY(lcConnection, "plenvik.connection", QtInfoMsg)
