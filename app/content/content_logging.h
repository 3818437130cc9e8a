#pragma once
// The Qt logging category of the server content, link opening, notices, ads, tours and popular
// sites, "plenvik.content" (what each level means: app/core/logging.h).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcContent)
