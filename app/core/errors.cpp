/*
 * Turns a captured exception into text by rethrowing it and letting the catch clauses pick its
 * type. A null pointer is answered beforehand, because rethrowing one is undefined behaviour.
 */
#include "errors.h"

namespace app {

QString errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (const QString& s) {
    return s;
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

std::optional<QString> networkErrorMessage(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const NetworkError& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace app
