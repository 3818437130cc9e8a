#pragma once
// The Qt logging category of the connection, routing and nodes, "plenvik.connection" (what each
// level means: app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcConnection)
