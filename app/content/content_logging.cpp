/*
 * Defines the content logging category, with debug messages off by default.
 */
#include "content_logging.h"

Q_LOGGING_CATEGORY(lcContent, "plenvik.content", QtInfoMsg)
