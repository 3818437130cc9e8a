#pragma once
// Qt logging category of the start-up and core services.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCore)
