#pragma once
// Logging in the application library. Each folder has one Qt category, "plenvik.<folder>",
// declared in its own logging header (this one for app/core). The levels say where a message
// goes:
//   qCInfo     a line of the production log, logs.txt (its lines are the product's own
//              breadcrumbs: write them with .noquote(), the text as it is);
//   qCDebug    the debug logger: the console, in development builds only;
//   qCWarning  the console.
// The production log subscribes to the info messages of every "plenvik." category
// (subscribeProductionLog, prod_log.h); a category's debug level is off until the debug logger
// exists in a development build.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCore)
