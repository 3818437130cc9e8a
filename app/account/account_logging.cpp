/*
 * Defines the account log category, whose debug messages stay off unless a logging rule enables
 * them.
 */
#include "account_logging.h"

Q_LOGGING_CATEGORY(lcAccount, "plenvik.account", QtInfoMsg)
