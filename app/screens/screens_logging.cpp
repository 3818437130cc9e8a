/*
 * Defines the screens' logging category, with debug messages disabled by default.
 */
#include "screens_logging.h"

Q_LOGGING_CATEGORY(lcScreens, "plenvik.screens", QtInfoMsg)
