#include "shell_support.h"

#include "backend_view.h"
#include "route_args.h"

#include "app/core/app_config.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScreen>

namespace app {

bool looksLikeHtml(const QString& text) {
  // A closing tag, quoted attribute text allowed.
  static const QString kDefault = QStringLiteral("</(\"[^\"]*\"|'[^']*'|[^'\">])*>");
  static QString compiledFrom = kDefault;
  static QRegularExpression pattern(kDefault);
  const QString wanted =
      backendView().remoteValue(QStringLiteral("html_check_regex")).value_or(kDefault);
  // An empty pattern says that nothing is HTML.
  if (text.isEmpty() || wanted.isEmpty()) return false;
  if (wanted != compiledFrom) {
    // The remote pattern is compiled once per change, capped in length, and replaced by the
    // default when it does not compile.
    QRegularExpression candidate(wanted.size() <= 512 ? wanted : kDefault);
    pattern = candidate.isValid() ? candidate : QRegularExpression(kDefault);
    compiledFrom = wanted;
  }
  return pattern.match(text).hasMatch();
}

namespace {
bool isActivate(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select;
}
}  // namespace

bool isActivateKeyDown(const QKeyEvent& event) {
  return event.type() == QEvent::KeyPress && isActivate(event.key());
}

bool ShellSupport::isActivateKey(int key) const { return isActivate(key); }

bool ShellSupport::remoteTruth(const QString& key, bool absent) const {
  const auto value = backendView().remoteValue(key);
  return value ? isTruthy(value) : absent;
}

ShellSupport* ShellSupport::create(QQmlEngine*, QJSEngine*) { return new ShellSupport(); }

QVariant ShellSupport::call(const QVariant& callback, const QVariantList& arguments) const {
  return invokeCallback(callback, arguments);
}

bool ShellSupport::isCallback(const QVariant& value) const { return app::isCallback(value); }

bool ShellSupport::largeScreen() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  const QSize size = screen->size();
  return std::min(size.width(), size.height()) >= 600;
}

}  // namespace app
