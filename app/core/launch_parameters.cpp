/*
 * Turns the clipboard text into launch parameters: it is percent-decoded, cut down to its query
 * part, split into pairs and stored in AppConfigService. The three text steps are functions
 * without state; the coroutine runs them in order and sets a startup stage as it goes. A text that
 * fails to decode goes on as it came, and an exception from the steps becomes a log line.
 */
#include "launch_parameters.h"

#include "app_config.h"
#include "errors.h"
#include "prod_log.h"
#include "service_locator.h"
#include "startup.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QStringDecoder>

namespace app {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<QString> decodeUriComponent(const QString& text) {
  const QByteArray in = text.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the
    // size 3, so decoding fails.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Decoding waits for the whole byte string, since one character may span several escapes.
  // Stateless makes a sequence cut off at the end count as an error.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder(out);
  if (decoder.hasError()) return std::nullopt;
  return decoded;
}

QString cutLeadingQuery(QString text) {
  for (;;) {
    const qsizetype q = text.indexOf(QLatin1Char('?'));
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    // "p?x?a=1" becomes "x?a=1", then "a=1"; in "a=1?b" the "?" belongs to the value and stays.
    if (q < 0 || (eq >= 0 && q > eq)) return text;
    text = text.mid(q + 1);
  }
}

QMap<QString, QString> parseLaunchParameters(const QString& text) {
  static const QRegularExpression whiteSpace(QStringLiteral("\\s"));
  QMap<QString, QString> params;
  for (QString part : text.split(QLatin1Char('&'))) {
    part.remove(whiteSpace);
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    // Skips parts without "=" or without a name. "a=b=c" gives a the value "b=c"; a repeated name
    // keeps its last value.
    if (eq < 1) continue;
    params.insert(part.left(eq), part.mid(eq + 1));
  }
  return params;
}

QCoro::Task<> readClipboardLaunchParameters() {
  std::exception_ptr failure;
  try {
    QString text;
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      if (QClipboard* clipboard = gui->clipboard()) text = clipboard->text();
    if (auto decoded = decodeUriComponent(text)) {
      text = *decoded;
    } else {
      // The clipboard's own text is never logged; only that it could not be decoded.
      const QString line =
          QStringLiteral("launch parameters: the clipboard text is not URI-encoded");
      co_await writeProdLog(line);
      setStartupStage(11.0);
    }
    QString line = QStringLiteral("Tlfcs");
    co_await writeProdLog(line);
    const QString cut = cutLeadingQuery(text);
    line = QStringLiteral("Tlfcc");
    co_await writeProdLog(line);
    setStartupStage(12.0);
    const auto params = parseLaunchParameters(cut);
    auto& config = service<AppConfigService>();
    for (auto it = params.begin(); it != params.end(); ++it)
      config.launchParameters.insert(it.key(), it.value());
    setStartupStage(13.0);
  } catch (...) {
    // A catch block cannot contain co_await, so the exception is kept and logged after it.
    failure = std::current_exception();
  }
  if (failure) {
    const QString line = QStringLiteral("launch parameters: ") + errorText(failure);
    co_await writeProdLog(line);
    setStartupStage(14.0);
  }
}

}  // namespace app
