/*
 * Defines the plans logging category; debug messages are off by default.
 */
#include "plans_logging.h"

Q_LOGGING_CATEGORY(lcPlans, "plenvik.plans", QtInfoMsg)
