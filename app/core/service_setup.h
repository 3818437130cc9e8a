#pragma once
// The logging and service set-up that every worker of the application runs first.

#include <QString>

#include <optional>
#include <typeindex>

#include <qcoro/qcorotask.h>

namespace app {

// The application-support folder, or none when the platform cannot give one.
std::optional<QString> logDirectory();
void resetLogDirectoryForTests();

QCoro::Task<> setUpLoggingAndServices();

// Waits until the locator reports `type` ready, then writes "ir " + label.
QCoro::Task<> awaitServiceReady(QString label, std::type_index type);

}  // namespace app
