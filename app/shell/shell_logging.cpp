/*
 * Defines the shell's logging category; its debug messages are off by default.
 */
#include "shell_logging.h"

Q_LOGGING_CATEGORY(lcShell, "plenvik.shell", QtInfoMsg)
