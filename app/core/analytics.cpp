/*
 * Turns usage events, default parameters, user properties and the user id into calls on a
 * replaceable back end, whose default form writes JSON lines to a local file.
 * createAnalyticsService finds the options for the running package, starts the shared platform
 * under a time limit and gives its back end, or none, to a new service. Events and default
 * parameters are cleaned on the way through; defaults and user properties are also kept locally,
 * with or without a back end. The error-report context at the end is independent of all this and
 * lives in the locator.
 */
#include "analytics.h"

#include "core_settings.h"

#include "async.h"
#include "models/record_text.h"
#include "package_info.h"
#include "service_locator.h"
#include "service_setup.h"

#include <QDir>
#include <QFile>

namespace app {

namespace {
constexpr int kTextLimit = 100;
constexpr auto kPlatformCap = Milliseconds(5000);

Json& context() { return service<ServerContext>().entries; }

// None becomes JSON null, which keeps a cleared value distinct from an empty text.
Json optionalJson(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(); }

// A throw skips the rest of the callable but not the caller's next step, so the order of steps
// inside it decides what still happens before a failure.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
    // Analytics failures never reach the application.
  }
}

// A configured path wins over the log directory. With neither, the empty path turns the sink's
// append into a no-op.
QString analyticsFile() {
  const QString configured = read(settings::kAnalyticsFile);
  if (!configured.isEmpty()) return configured;
  const auto dir = logDirectory();
  return dir ? QDir(*dir).filePath(QStringLiteral("analytics.jsonl")) : QString();
}
}  // namespace

void JsonLinesAnalyticsSink::append(Json record) {
  if (path_.isEmpty()) return;
  // The file is opened and closed for each record, so nothing stays buffered here between calls. A
  // failed open drops the record.
  QFile f(path_);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  Json line = Json::object();
  line["ts"] = clock().nowMs();
  // A "ts" key in the record would replace the stamp just set; the records built below have none.
  for (auto it = record.begin(); it != record.end(); ++it) line[it.key()] = it.value();
  f.write(QByteArray::fromStdString(line.dump()) + '\n');
}

void JsonLinesAnalyticsSink::logEvent(const QString& name, const Json& parameters) {
  // Each inner pair begins with a text, so the braces build an object and not a list of lists.
  append({{"kind", "event"}, {"name", toStd(name)}, {"params", parameters}});
}
void JsonLinesAnalyticsSink::setDefaultParameters(const Json& parameters) {
  append({{"kind", "defaults"}, {"params", parameters}});
}
void JsonLinesAnalyticsSink::setUserProperty(const QString& name,
                                             const std::optional<QString>& value) {
  append({{"kind", "user_property"}, {"name", toStd(name)}, {"value", optionalJson(value)}});
}
void JsonLinesAnalyticsSink::setUserId(const std::optional<QString>& uid) {
  append({{"kind", "user_id"}, {"value", optionalJson(uid)}});
}

void JsonLinesAnalyticsSink::setSessionTimeout(int minutes) {
  append({{"kind", "session_timeout"}, {"value", minutes}});
}

QList<RecordingAnalyticsSink::Call> RecordingAnalyticsSink::events() const {
  QList<Call> out;
  for (const Call& c : calls)
    if (c.kind == QLatin1String("event")) out << c;
  return out;
}

// Truth values are handled first, so true becomes the number 1 and not a text. keepNulls lets
// lists and objects through unchanged as well as nulls.
void cleanAnalyticsParam(Json& value, bool keepNulls) {
  if (value.is_boolean()) {
    value = value.get<bool>() ? 1 : 0;
  } else if (!keepNulls && !value.is_string() && !value.is_number()) {
    value = toStd(textForm(value));
  }
  // A separate test, not an else, so that a text form made just above is cut too.
  if (value.is_string()) {
    const QString text = toQString(value);
    // Length counts UTF-16 units: a text of 130 keeps its first 100, one of exactly 100 is
    // unchanged.
    if (text.size() > kTextLimit) value = toStd(text.left(kTextLimit));
  }
}

Json cleanAnalyticsParams(Json& map, bool keepNulls) {
  // Anything but an object gives null, and logEvent then passes that null on as the parameters.
  if (!map.is_object()) return Json();
  for (auto it = map.begin(); it != map.end(); ++it) cleanAnalyticsParam(it.value(), keepNulls);
  if (keepNulls) return Json();
  Json copy = Json::object();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (!it.value().is_null()) copy[it.key()] = it.value();
  return copy;
}

void AnalyticsService::logEvent(const QString& name, Json parameters) {
  if (!backend_) return;
  // Cleaning works on the by-value parameter, so the caller's own map is not changed.
  guarded([&] { backend_->logEvent(name, cleanAnalyticsParams(parameters, false)); });
}

void AnalyticsService::logBeginCheckout(const std::optional<QString>& coupon, Json items,
                                        std::optional<double> value) {
  if (!backend_) return;
  guarded([&] {
    // Straight to the platform: the items are maps, which the cleaning would turn into text.
    Json p = Json::object();
    if (value) p["value"] = *value;
    p["currency"] = "CNY";
    if (items.is_array()) p["items"] = std::move(items);
    if (coupon) p["coupon"] = toStd(*coupon);
    backend_->logEvent(QStringLiteral("begin_checkout"), p);
  });
}

void AnalyticsService::setDefaultParameters(Json parameters) {
  guarded([&] {
    // The local copy gathers entries over calls while the back end gets just the new ones: after
    // {"b": 2}, a call with {"a": true} leaves {"a": 1, "b": 2} here and pushes {"a": 1}. The copy
    // is updated first, so a failing push does not lose it.
    cleanAnalyticsParams(parameters, true);
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
      defaultParameters_[it.key()] = it.value();
    if (backend_) backend_->setDefaultParameters(parameters);
  });
}

void AnalyticsService::setUserProperty(const QString& name, const std::optional<QString>& value) {
  // Set outside the guard and before the push, so the copy holds the new value even when the back
  // end throws. The value is not cut to the text limit.
  userProperties_[toStd(name)] = optionalJson(value);
  if (backend_) guarded([&] { backend_->setUserProperty(name, value); });
}

void AnalyticsService::setUserId(const std::optional<QString>& uid) {
  // The id shares the property map under "uid", so a user property of that name would overwrite
  // it, yet it reaches the back end through its own call.
  userProperties_["uid"] = optionalJson(uid);
  if (backend_) guarded([&] { backend_->setUserId(uid); });
}

// The builds of the product and their platform options (configuration, not secrets of a
// service: the platform here is a local file).
Json builtInAnalyticsPlatformOptions() {
  // Built once at the first call and returned by copy, so callers cannot alter the table.
  static const Json builtIn = {
      {"com.plenvik424.mac",
       {{"api_key", "JDKDFal8FAFzd2ry5bTmMKixmpzzDHde02M169r"},
        {"app_id", "1:424000000001:macos:0001"},
        {"messaging_sender_id", "424000000001"},
        {"project_id", "plenvik-desktop"},
        {"storage_bucket", "plenvik-desktop.local"},
        {"bundle_id", "com.plenvik424.mac"}}},
      {"com.quorvane.macos",
       {{"api_key", "P17RSwkI0MKgvRuYQ10LASq3xHXs9VBnpgojEQl"},
        {"app_id", "1:424000000002:macos:0002"},
        {"messaging_sender_id", "424000000002"},
        {"project_id", "quorvane-desktop"},
        {"storage_bucket", "quorvane-desktop.local"},
        {"bundle_id", "com.quorvane.macos"}}},
      {"com.tivara.macos",
       {{"api_key", "jN5Cn68qTHGwJOoUYQWUR6JKetamTSE5jUe7hhw"},
        {"app_id", "1:424000000003:macos:0003"},
        {"messaging_sender_id", "424000000003"},
        {"project_id", "tivara-desktop"},
        {"storage_bucket", "tivara-desktop.local"},
        {"bundle_id", "com.tivara.macos"}}},
  };
  return builtIn;
}

std::optional<AnalyticsPlatformOptions> analyticsPlatformOptionsFor(const QString& packageId) {
  const Json table = read(settings::kAnalyticsPlatformOptions);
  // find on a value that is not an object gives end(), so a malformed table reads as having no
  // entry.
  auto it = table.find(toStd(packageId));
  if (it == table.end() || !it->is_object()) return std::nullopt;
  // A missing option becomes an empty text and does not reject the record.
  const auto text = [&](const char* key) { return optionalText(*it, key).value_or(QString()); };
  return AnalyticsPlatformOptions{
      text("api_key"),    text("app_id"),         text("messaging_sender_id"),
      text("project_id"), text("storage_bucket"), text("bundle_id")};
}

QCoro::Task<std::shared_ptr<AnalyticsBackend>> AnalyticsPlatformStarter::start(
    AnalyticsPlatformOptions) {
  // The default start ignores the options, never suspends and gives a sink even when the path is
  // empty.
  co_return std::make_shared<JsonLinesAnalyticsSink>(analyticsFile());
}

QCoro::Task<> AnalyticsPlatform::initialize(AnalyticsPlatformOptions options) {
  // Held across the start: a test's reset meanwhile frees neither.
  std::shared_ptr<AnalyticsPlatformStarter> starter =
      registeredOrDefault<AnalyticsPlatformStarter>();
  // The platform must already be owned by a shared_ptr, or shared_from_this throws.
  std::shared_ptr<AnalyticsPlatform> self = shared_from_this();
  std::shared_ptr<AnalyticsBackend> backend = co_await starter->start(std::move(options));
  // Throwing before the members change leaves the platform uninitialised, so a later call can try
  // again.
  if (!backend) throw std::runtime_error("the analytics platform did not start");
  // Back end and flag are set with no suspension between them, so an initialised platform has a
  // back end.
  backend_ = std::move(backend);
  initialized_ = true;
}

QCoro::Task<std::shared_ptr<AnalyticsService>> createAnalyticsService() {
  auto info = ServiceLocator::instance().find<PackageInfo>();
  const QString packageId = info ? info->packageName : PackageInfo::current().packageName;
  const auto options = analyticsPlatformOptionsFor(packageId);
  std::shared_ptr<AnalyticsPlatform> platform = heldService<AnalyticsPlatform>();
  // A platform that is already initialised is reused with the back end it has.
  if (options && !platform->isInitialized()) {
    try {
      QCoro::Task<> platformInit = platform->initialize(*options);
      // The limit of 5000 ms keeps a start that hangs from holding up the creation of the service.
      co_await awaitWithin(std::move(platformInit), kPlatformCap);
    } catch (...) {
      // A failed start leaves the service without a back end.
    }
  }
  // The flag decides, not how the wait ended. The service takes its back end only here, so a start
  // that finishes later does not reach it.
  auto service = std::make_shared<AnalyticsService>(
      platform->isInitialized() ? platform->defaultBackend() : nullptr);
  // Puts "type" into the property map as null from the beginning, so readers find the key.
  service->setUserProperty(QStringLiteral("type"), std::nullopt);
  co_return service;
}

void mergeServerContext(const Json& entries) {
  if (!entries.is_object()) return;
  Json& c = context();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto old = c.find(it.key());
    // Two objects under one key are joined: {"user": {"id": 1}} and {"user": {"name": "x"}} give
    // both fields. Deeper objects, and pairs where either side is not an object, are replaced
    // whole.
    if (old != c.end() && old->is_object() && it.value().is_object()) {
      Json merged = *old;
      for (auto e = it.value().begin(); e != it.value().end(); ++e) merged[e.key()] = e.value();
      *old = std::move(merged);
    } else {
      c[it.key()] = it.value();
    }
  }
}

// The reference is to the live context, so later merges show through it.
const Json& serverContext() { return context(); }

}  // namespace app
