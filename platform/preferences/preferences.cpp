/*
 * Keeps preferences as a JSON object that is read from memory and written to disk at each change.
 * Opening a store makes its folder, loads the file, sets damaged content aside and hands the
 * values to the file backend. Setting or removing a key then edits a copy, which replaces the
 * values in memory after the write succeeds. The in-memory backend offers the same interface over
 * a map, with counters and a switch that makes writes fail.
 */
#include "preferences.h"

#include "platform/config/settings.h"
#include "platform/fs/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace platform {

namespace {

// Expects values_ to be a JSON object, which load() and openPreferenceFile() ensure. It takes no
// lock, so callers have to serialise their calls.
class FilePreferences final : public PreferenceBackend {
 public:
  FilePreferences(QString path, Value values)
      : path_(std::move(path)), values_(std::move(values)) {}

  std::optional<Value> get(const QString& key) const override {
    auto it = values_.find(key.toStdString());
    if (it == values_.end()) return std::nullopt;
    return *it;
  }
  bool set(const QString& key, const Value& value) override {
    Value next = values_;
    // An existing key keeps its place in the ordered object and a new one goes to the end, so
    // keys() and the file follow insertion order.
    next[key.toStdString()] = value;
    return save(std::move(next));
  }
  bool remove(const QString& key) override {
    // An absent key counts as removed and costs no disk write.
    if (!values_.contains(key.toStdString())) return true;
    Value next = values_;
    next.erase(key.toStdString());
    return save(std::move(next));
  }
  bool contains(const QString& key) const override { return values_.contains(key.toStdString()); }
  QStringList keys() const override {
    QStringList out;
    for (auto it = values_.begin(); it != values_.end(); ++it)
      out << QString::fromStdString(it.key());
    return out;
  }
  void reload() override {
    QString error;
    // A file that cannot be read or parsed leaves the present values alone, while a missing file
    // loads as an empty object and clears them.
    if (auto loaded = load(path_, &error)) values_ = std::move(*loaded);
  }

  // A missing file is an empty store, not an error. `damaged` is set only for bad content, so the
  // caller can tell it from a file that could not be opened.
  static std::optional<Value> load(const QString& path, QString* error, bool* damaged = nullptr) {
    QFile f(path);
    if (!f.exists()) return Value::object();
    if (!f.open(QIODevice::ReadOnly)) {
      if (error) *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
      return std::nullopt;
    }
    const QByteArray bytes = f.readAll();
    // With exceptions off, a syntax error yields a discarded value that is not an object. The one
    // check below therefore catches broken text, an empty file and valid JSON such as [1].
    Value parsed = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!parsed.is_object()) {
      if (error) *error = QStringLiteral("%1 is not a JSON object").arg(path);
      if (damaged) *damaged = true;
      return std::nullopt;
    }
    return parsed;
  }

 private:
  // The file is rewritten whole; the values in memory change only once it is on disk.
  bool save(Value next) {
    if (!writeFileAtomically(path_, QByteArray::fromStdString(next.dump()))) return false;
    values_ = std::move(next);
    return true;
  }

  QString path_;
  Value values_;
};

}  // namespace

std::unique_ptr<PreferenceBackend> openPreferenceFile(const QString& path, QString* error,
                                                      QString* damaged) {
  if (!makePrivateDir(QFileInfo(path).absolutePath())) {
    if (error) *error = QStringLiteral("cannot create the folder of ") + path;
    return nullptr;
  }
  bool isDamaged = false;
  auto values = FilePreferences::load(path, error, &isDamaged);
  // Only damaged content may start anew. A file that merely could not be opened fails the open
  // below, so its contents are not later overwritten by an empty store.
  if (!values && isDamaged) {
    QString keptAt;
    if (!keepAsideAsCorrupt(path, &keptAt)) {
      if (error) *error += QStringLiteral("; it cannot be moved aside");
      return nullptr;
    }
    // `error` still holds the text from load() although the open succeeds, so callers judge by the
    // returned pointer.
    if (damaged)
      *damaged = QStringLiteral("%1 was damaged: kept as %2, the preferences start anew")
                     .arg(path, keptAt);
    values = PreferenceBackend::Value::object();
  }
  if (!values) return nullptr;
  return std::make_unique<FilePreferences>(path, std::move(*values));
}

namespace {
// The preference file; empty: shared_preferences.json in the application's configuration folder.
const Setting<QString> kPreferenceFile{"preferences.file", {}};
}  // namespace

QString userPreferenceFile() {
  const QString configured = read(kPreferenceFile);
  if (!configured.isEmpty()) return configured;
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         QStringLiteral("/shared_preferences.json");
}

std::unique_ptr<PreferenceBackend> openUserPreferences(QString* error, QString* damaged) {
  return openPreferenceFile(userPreferenceFile(), error, damaged);
}

std::optional<MemoryPreferences::Value> MemoryPreferences::get(const QString& key) const {
  auto it = values.find(key.toStdString());
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool MemoryPreferences::set(const QString& key, const Value& value) {
  // Refused before anything changes, so a failed write alters neither `values` nor the count.
  if (failWrites) return false;
  ++writes;
  values[key.toStdString()] = value;
  return true;
}

// Removals are not counted in `writes`; an absent key succeeds, as in the file backend.
bool MemoryPreferences::remove(const QString& key) {
  if (failWrites) return false;
  values.erase(key.toStdString());
  return true;
}

// The map sorts its keys, so the order here is by key and not by insertion.
QStringList MemoryPreferences::keys() const {
  QStringList out;
  for (const auto& [k, v] : values) out << QString::fromStdString(k);
  return out;
}

}  // namespace platform
