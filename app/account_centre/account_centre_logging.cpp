/*
 * Defines the account centre's logging category, with debug messages off by default.
 */
#include "account_centre_logging.h"

Q_LOGGING_CATEGORY(lcAccountCentre, "plenvik.account_centre", QtInfoMsg)
