#pragma once
// Failure kinds that the start-up and the guarded zone tell apart.

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace app {

// Base of every failure of the network: sockets, TLS, HTTP protocol and the HTTP client.
// The guarded zone only logs these.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit NetworkError(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromStdString(what()); }
};

// A failure with a text, for everything else.
class AppError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit AppError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The text form of a failure.
QString errorText(const std::exception_ptr& error);
// A text (possibly empty) for a network failure, nothing for any other.
std::optional<QString> networkErrorMessage(const std::exception_ptr& error);

}  // namespace app
