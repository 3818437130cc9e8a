#pragma once
// Analytics: usage events, default event parameters, user properties and the user id, cleaned
// into the forms the analytics platform accepts. The service keeps local copies of the
// defaults and the user properties, which callers read to skip pushes that change nothing.
// Analytics never disturbs the application: without a platform only the local copies change,
// and every platform failure is swallowed. Beside it, the process-wide error-report context.

#include "json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The analytics platform behind the service. Nothing here leaves the machine.
class AnalyticsBackend {
 public:
  virtual ~AnalyticsBackend() = default;
  virtual void logEvent(const QString& name, const Json& parameters) = 0;
  virtual void setDefaultParameters(const Json& parameters) = 0;
  virtual void setUserProperty(const QString& name, const std::optional<QString>& value) = 0;
  virtual void setUserId(const std::optional<QString>& uid) = 0;
  // The session time-out of the analytics facility, in minutes (remote configuration).
  virtual void setSessionTimeout(int minutes) = 0;
};

// Writes every call as one JSON object per line to a local file.
class JsonLinesAnalyticsSink final : public AnalyticsBackend {
 public:
  explicit JsonLinesAnalyticsSink(QString path) : path_(std::move(path)) {}
  const QString& path() const { return path_; }
  void logEvent(const QString& name, const Json& parameters) override;
  void setDefaultParameters(const Json& parameters) override;
  void setUserProperty(const QString& name, const std::optional<QString>& value) override;
  void setUserId(const std::optional<QString>& uid) override;
  void setSessionTimeout(int minutes) override;

 private:
  void append(Json record);
  QString path_;
};

// Keeps every call in memory (tests).
class RecordingAnalyticsSink final : public AnalyticsBackend {
 public:
  struct Call {
    QString kind;  // "event", "defaults", "user_property", "user_id"
    QString name;
    Json value;
  };
  void logEvent(const QString& name, const Json& parameters) override {
    calls.append({"event", name, parameters});
  }
  void setDefaultParameters(const Json& parameters) override {
    calls.append({"defaults", {}, parameters});
  }
  void setUserProperty(const QString& name, const std::optional<QString>& value) override {
    calls.append({"user_property", name, value ? Json(toStd(*value)) : Json()});
  }
  void setUserId(const std::optional<QString>& uid) override {
    calls.append({"user_id", {}, uid ? Json(toStd(*uid)) : Json()});
  }
  void setSessionTimeout(int minutes) override { calls.append({"session_timeout", {}, minutes}); }
  QList<Call> events() const;
  QList<Call> calls;
};

class AnalyticsService {
 public:
  explicit AnalyticsService(std::shared_ptr<AnalyticsBackend> backend = {})
      : backend_(std::move(backend)) {}

  void logEvent(const QString& name, Json parameters = Json::object());
  // "begin_checkout" with "value" (currency units), "currency" "CNY", "items" (maps) and
  // "coupon"; parameters without a value are left out.
  void logBeginCheckout(const std::optional<QString>& coupon, Json items,
                        std::optional<double> value);
  void setDefaultParameters(Json parameters);
  void setUserProperty(const QString& name, const std::optional<QString>& value);
  void setUserId(const std::optional<QString>& uid);

  bool hasBackend() const { return backend_ != nullptr; }
  AnalyticsBackend* backend() const { return backend_.get(); }
  // Every default parameter set so far, cleaned; a value of nothing is kept as null.
  const Json& defaultParameters() const { return defaultParameters_; }
  // Every user property set so far, "uid" among them; null for nothing.
  const Json& userProperties() const { return userProperties_; }

 private:
  std::shared_ptr<AnalyticsBackend> backend_;
  Json defaultParameters_ = Json::object();
  Json userProperties_ = Json::object();
};

// Cleans one value in place: truth values become 1 and 0; without keepNulls a value that is
// neither text nor number becomes its text form; texts are cut to 100 characters.
void cleanAnalyticsParam(Json& value, bool keepNulls);
// Cleans every entry of the map in place. Without keepNulls the result is a copy holding no
// nulls; with keepNulls the result is null and the caller uses its own map.
Json cleanAnalyticsParams(Json& map, bool keepNulls = false);

// The options of the push/analytics platform for one package.
struct AnalyticsPlatformOptions {
  QString apiKey, appId, messagingSenderId, projectId, storageBucket, bundleId;
};
// The options table (setting "analytics.platform_options", keyed by package identifier; its
// default holds the three builds of the product) answers for one package.
std::optional<AnalyticsPlatformOptions> analyticsPlatformOptionsFor(const QString& packageId);

// How the platform starts with its options: by default over the JSON-lines file (setting
// "analytics.file", by default analytics.jsonl in the application-support folder). A test
// registers its own in the locator.
class AnalyticsPlatformStarter {
 public:
  virtual ~AnalyticsPlatformStarter() = default;
  virtual QCoro::Task<std::shared_ptr<AnalyticsBackend>> start(AnalyticsPlatformOptions options);
};

// The platform itself, held by the locator: initialised once per worker.
class AnalyticsPlatform : public std::enable_shared_from_this<AnalyticsPlatform> {
 public:
  bool isInitialized() const { return initialized_; }
  // Initialises with the options (through the registered starter, else the default one);
  // marks the platform initialised when that succeeds.
  QCoro::Task<> initialize(AnalyticsPlatformOptions options);
  std::shared_ptr<AnalyticsBackend> defaultBackend() const { return backend_; }

 private:
  bool initialized_ = false;
  std::shared_ptr<AnalyticsBackend> backend_;
};

// The analytics factory of the service registrations: initialises the platform when the
// options table names the running package (at most 5 seconds), then creates the service.
QCoro::Task<std::shared_ptr<AnalyticsService>> createAnalyticsService();

// The process-wide error-report context, held by the locator.
struct ServerContext {
  Json entries = Json::object();
};
// Merges entries into the error-report context, one level deep.
void mergeServerContext(const Json& entries);
const Json& serverContext();

}  // namespace app
