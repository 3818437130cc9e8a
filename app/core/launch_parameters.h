#pragma once
// Launch parameters: key=value pairs that the installer's web page leaves on the clipboard.

#include <QMap>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// Strict URI component decoding: a "%" not followed by two hex digits, or bytes that are not
// UTF-8, fail (nothing is returned).
std::optional<QString> decodeUriComponent(const QString& text);

// Drops everything up to and including a "?" for as long as one stands before the first "=".
QString cutLeadingQuery(QString text);
// The parameters of a launch text: parts split at "&", white space removed, each part whose
// first "=" is at index 1 or later gives name and value.
QMap<QString, QString> parseLaunchParameters(const QString& text);

// Reads the clipboard and stores its parameters in AppConfigService; never fails.
QCoro::Task<> readClipboardLaunchParameters();

}  // namespace app
