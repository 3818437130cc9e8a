#pragma once
// The Qt logging category of the support chat, "plenvik.chat": the component here and the
// online-support side in app/chat (what each level means: app/core/logging.h). Bearer
// headers, token bodies and message texts are never logged.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChat)
