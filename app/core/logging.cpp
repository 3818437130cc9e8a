/*
 * Defines the lcCore category with debug messages off by default.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcCore, "plenvik.core", QtInfoMsg)
