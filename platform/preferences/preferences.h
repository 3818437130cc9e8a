#pragma once
// The platform's key-value preference store: typed values (texts, truth values, integers,
// lists of texts) by key. On Linux it is one JSON object in the user's configuration folder,
// rewritten atomically on every change; the values stay in memory between changes.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>

namespace platform {

class PreferenceBackend {
 public:
  using Value = nlohmann::ordered_json;
  virtual ~PreferenceBackend() = default;

  virtual std::optional<Value> get(const QString& key) const = 0;
  // Stores the value; false when it could not be kept.
  virtual bool set(const QString& key, const Value& value) = 0;
  virtual bool remove(const QString& key) = 0;
  virtual bool contains(const QString& key) const = 0;
  virtual QStringList keys() const = 0;
  // Reads the values again from where they are kept.
  virtual void reload() = 0;
};

// The preference file at `path`. Fails (none, with the reason in `error`) when the file exists
// but cannot be read, or when its folder cannot be made. A file that does not hold a JSON
// object is damaged: it is kept aside as `path` + ".corrupt" and the preferences start empty
// in a fresh file; `damaged` then says so (once: the next open finds the fresh file). A
// damaged file that cannot be moved aside fails the open.
std::unique_ptr<PreferenceBackend> openPreferenceFile(const QString& path, QString* error = nullptr,
                                                      QString* damaged = nullptr);

// The user's preference file: setting "preferences.file", by default
// "shared_preferences.json" in the application's configuration folder.
QString userPreferenceFile();
std::unique_ptr<PreferenceBackend> openUserPreferences(QString* error = nullptr,
                                                       QString* damaged = nullptr);

// Preferences kept in memory only (tests).
class MemoryPreferences final : public PreferenceBackend {
 public:
  std::optional<Value> get(const QString& key) const override;
  bool set(const QString& key, const Value& value) override;
  bool remove(const QString& key) override;
  bool contains(const QString& key) const override { return values.contains(key.toStdString()); }
  QStringList keys() const override;
  void reload() override { ++reloads; }

  std::map<std::string, Value> values;
  int writes = 0;
  int reloads = 0;
  bool failWrites = false;
};

}  // namespace platform
