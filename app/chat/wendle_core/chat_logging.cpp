/*
 * Defines the chat's logging category, with debug output off by default.
 */
#include "chat_logging.h"

Q_LOGGING_CATEGORY(lcChat, "plenvik.chat", QtInfoMsg)
