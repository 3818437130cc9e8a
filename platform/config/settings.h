#pragma once
// The configuration file of a process: one JSON object read from the file named by
// `--config FILE` (or `--config=FILE`), else by the environment variable PLENVIK_CONFIG.
// Every built-in constant of the product is read through it with its built-in value as the
// default, so tests and the development stack change behaviour here, never in code.
//
// Keys are dotted paths into the object ("backend.hub_hosts"). A key that is missing, or whose
// value has the wrong type, gives the caller's default.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace platform {

class Settings {
 public:
  using Value = nlohmann::ordered_json;

  // The settings of this process (one per binary).
  static Settings& instance();

  // Finds the configuration file in the arguments or the environment and loads it. No file
  // named anywhere is not an error. A named file that cannot be read or parsed is: the error
  // says which file and why, and the settings stay empty.
  bool loadFromArguments(const QStringList& arguments, QString* error = nullptr);
  bool loadFile(const QString& path, QString* error = nullptr);

  // The file that was loaded, empty when none.
  const QString& path() const { return path_; }

  // Replaces everything (tests).
  void reset(Value root = Value::object());
  // Sets one dotted key (tests and the development stack's overrides).
  void set(const QString& key, Value value);

  std::optional<Value> find(const QString& key) const;
  bool contains(const QString& key) const { return find(key).has_value(); }

  QString text(const QString& key, const QString& fallback = {}) const;
  bool flag(const QString& key, bool fallback = false) const;
  qint64 integer(const QString& key, qint64 fallback = 0) const;
  double number(const QString& key, double fallback = 0) const;
  // A list of texts: a JSON array of strings, or one string split at "|".
  QStringList list(const QString& key, const QStringList& fallback = {}) const;

  const Value& root() const { return root_; }

  // The file named by the arguments or the environment, empty when none.
  static QString configPathFrom(const QStringList& arguments);

 private:
  Value root_ = Value::object();
  QString path_;
};

// A setting declared once, in the list of the folder that owns it: its key, its type (QString,
// bool, qint64, QStringList or a JSON value), its built-in value and whether the value is
// sensitive (a key or a signing constant: never logged or shown). Every read goes through the
// declaration, read(kDefaultDns), so a grep for the key finds one line. A JSON setting counts
// only when it has the built-in value's type (an object for an object).
template <typename T>
struct Setting {
  const char* key;
  T fallback;
  bool sensitive = false;
};

// Whether the configuration names the setting's key at all (its built-in value not counting).
template <typename T>
bool isConfigured(const Setting<T>& setting) {
  return Settings::instance().contains(QLatin1String(setting.key));
}

QString read(const Setting<QString>& setting);
bool read(const Setting<bool>& setting);
qint64 read(const Setting<qint64>& setting);
QStringList read(const Setting<QStringList>& setting);
Settings::Value read(const Setting<Settings::Value>& setting);

}  // namespace platform
