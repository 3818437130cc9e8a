#pragma once
// The logging category of the account centre.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAccountCentre)
