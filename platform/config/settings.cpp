/*
 * Holds the configuration as one JSON object and answers typed lookups by dotted key. Loading
 * replaces the whole tree, with the file taken from the arguments or else the environment. The
 * typed getters go through find and give the caller's fallback when a value is absent or of a kind
 * they do not convert. The read overloads apply this to the shared instance. Nothing here locks,
 * so changes must not overlap with reads on other threads.
 */
#include "settings.h"

#include <QFile>

namespace platform {

Settings& Settings::instance() {
  static Settings settings;
  return settings;
}

QString Settings::configPathFrom(const QStringList& arguments) {
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    // The first match wins. A "--config" with nothing after it is passed over, so the environment
    // variable may still decide.
    if (a == QLatin1String("--config") && i + 1 < arguments.size()) return arguments[i + 1];
    // 9 is the length of "--config=": "--config=a.json" gives "a.json".
    if (a.startsWith(QLatin1String("--config="))) return a.mid(9);
  }
  return qEnvironmentVariable("PLENVIK_CONFIG");
}

bool Settings::loadFromArguments(const QStringList& arguments, QString* error) {
  const QString file = configPathFrom(arguments);
  // Having no file is not an error: the current values stay and lookups use their fallbacks.
  if (file.isEmpty()) return true;
  return loadFile(file, error);
}

bool Settings::loadFile(const QString& file, QString* error) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error)
      *error = QStringLiteral("cannot read configuration %1: %2").arg(file, f.errorString());
    return false;
  }
  const QByteArray bytes = f.readAll();
  // Parsed into a separate value without exceptions, so a failed load leaves the earlier
  // configuration in place.
  Value parsed = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    if (error) *error = QStringLiteral("configuration %1 is not a JSON object").arg(file);
    return false;
  }
  root_ = std::move(parsed);
  path_ = file;
  return true;
}

void Settings::reset(Value root) {
  root_ = root.is_object() ? std::move(root) : Value::object();
  path_.clear();
}

void Settings::set(const QString& key, Value value) {
  Value* node = &root_;
  const QStringList parts = key.split(QLatin1Char('.'));
  for (int i = 0; i < parts.size(); ++i) {
    const std::string part = parts[i].toStdString();
    // A value in the way is replaced: setting "a.b" over {"a": 5} drops the 5. This also turns the
    // null that [] creates for a new key into an object.
    if (!node->is_object()) *node = Value::object();
    if (i == parts.size() - 1) {
      (*node)[part] = std::move(value);
      return;
    }
    node = &(*node)[part];
  }
}

std::optional<Settings::Value> Settings::find(const QString& key) const {
  const Value* node = &root_;
  for (const QString& part : key.split(QLatin1Char('.'))) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(part.toStdString());
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  // An explicit null counts as not set, so the getters give their fallback.
  if (node->is_null()) return std::nullopt;
  return *node;
}

QString Settings::text(const QString& key, const QString& fallback) const {
  auto v = find(key);
  if (!v) return fallback;
  if (v->is_string()) return QString::fromStdString(v->get<std::string>());
  if (v->is_number() || v->is_boolean()) return QString::fromStdString(v->dump());
  return fallback;
}

bool Settings::flag(const QString& key, bool fallback) const {
  auto v = find(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // Zero is false and any other integer true.
  if (v->is_number_integer()) return v->get<qint64>() != 0;
  if (v->is_string()) {
    const QString s = QString::fromStdString(v->get<std::string>()).toLower();
    // Any other text is false, not the fallback: "maybe" gives false even where the fallback is
    // true.
    return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("on") ||
           s == QLatin1String("yes");
  }
  return fallback;
}

qint64 Settings::integer(const QString& key, qint64 fallback) const {
  auto v = find(key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<qint64>();
  // The cast cuts toward zero: 2.9 gives 2.
  if (v->is_number_float()) return static_cast<qint64>(v->get<double>());
  if (v->is_string()) {
    bool ok = false;
    const qint64 n = QString::fromStdString(v->get<std::string>()).toLongLong(&ok);
    // The whole text must be a number: "12x" gives the fallback.
    return ok ? n : fallback;
  }
  return fallback;
}

double Settings::number(const QString& key, double fallback) const {
  auto v = find(key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    bool ok = false;
    const double n = QString::fromStdString(v->get<std::string>()).toDouble(&ok);
    return ok ? n : fallback;
  }
  return fallback;
}

QStringList Settings::list(const QString& key, const QStringList& fallback) const {
  auto v = find(key);
  if (!v) return fallback;
  if (v->is_array()) {
    QStringList out;
    // Items that are not strings are dropped. An empty array gives an empty list, not the
    // fallback.
    for (const auto& item : *v)
      if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
    return out;
  }
  // A single string is split at '|' without empty parts: "a||b" gives "a" and "b".
  if (v->is_string())
    return QString::fromStdString(v->get<std::string>())
        .split(QLatin1Char('|'), Qt::SkipEmptyParts);
  return fallback;
}

QString read(const Setting<QString>& s) {
  return Settings::instance().text(QLatin1String(s.key), s.fallback);
}

bool read(const Setting<bool>& s) {
  return Settings::instance().flag(QLatin1String(s.key), s.fallback);
}

qint64 read(const Setting<qint64>& s) {
  return Settings::instance().integer(QLatin1String(s.key), s.fallback);
}

QStringList read(const Setting<QStringList>& s) {
  return Settings::instance().list(QLatin1String(s.key), s.fallback);
}

Settings::Value read(const Setting<Settings::Value>& s) {
  const auto configured = Settings::instance().find(QLatin1String(s.key));
  // The configured value counts only if its JSON type equals the fallback's, so a caller expecting
  // an object never gets a string.
  return configured && configured->type() == s.fallback.type() ? *configured : s.fallback;
}

}  // namespace platform
