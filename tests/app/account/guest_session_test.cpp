// Guest sessions against the development backend: the two tunnel-core values read through the
// tunnel bridge, the unsigned guest request, the guest record, the user-state operation that
// stores it, and the texts of the refusals.

#include "app/account/guest_session.h"
#include "app/account/sign_in_requests.h"
#include "app/account_centre/user_model.h"
#include "app/connection/connection_service.h"
#include "app/core/analytics.h"
#include "app/core/connection_state.h"
#include "app/core/secure_store.h"
#include "app/core/toolkit.h"
#include "app/core/vpn_channel.h"
#include "platform/channel/method_channel.h"

#include "account_world.h"
#include "app/core/service_locator.h"

#include <QMessageAuthenticationCode>

namespace accounttest {
namespace {

using app::Milliseconds;

using PropertyService = app::TunnelConnectionService;

// The app's user state (it keeps the record under the secure key "user"), with the calls
// made to it.
class TestUser : public app::AppUserModel {
 public:
  TestUser() {
    connect(this, &app::UserModel::changed, this, [this] { calls << QStringLiteral("notify"); });
  }
  // Keeps a copy before the move hands the value to the base, which does the real work. The copy
  // is empty until a session is stored, so an empty record after a refusal shows that setUser()
  // was not called with a user.
  void setUser(std::optional<app::UserRecord> r) override {
    record = r;
    AppUserModel::setUser(std::move(r));
  }
  std::exception_ptr handleApiError(std::exception_ptr error,
                                    app::ApiErrorOptions options) override {
    calls << (options.notify ? QStringLiteral("error+notify") : QStringLiteral("error"));
    return AppUserModel::handleApiError(error, options);
  }
  std::optional<app::UserRecord> record;
  QStringList calls;
};

// Plays the tunnel's host side for the guest requests: a channel registry of its own answers the
// property calls that the connection service makes, and the switches below choose a missing answer
// or a wrong proof. The tests change those members before a load, as the handler reads them when a
// call arrives.
class Guests : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    service = std::make_shared<PropertyService>();
    // The guest request takes the tunnel's values from the service set here, so a test that wants
    // them read again has to replace this pointer as well as the member.
    api->connection = service;
    app::service<app::Toolkit>().attach(&engine, &window, &registry);
    registry.hostChannel(app::kVpnChannelName)
        ->setMethodCallHandler(
            [this](const platform::MethodCall& call, platform::MethodResult result) {
              // Calls are noted before the method is looked at, so a silent or unknown call is
              // counted too; askedKeys() picks the property reads out of the list.
              calls << call;
              if (call.method != QLatin1String("tunnel_property"))
                return void(result.notImplemented());
              const QString key = call.argument(QStringLiteral("key"));
              if (silent.contains(key))
                return;  // answered "no_answer" when the handle is dropped: no value
              if (key == app::TunnelConnectionService::tunnelPropertyFirstId())
                return void(result.success(version));
              if (key == app::TunnelConnectionService::tunnelPropertySecondId())
                return void(result.success(wrongSign ? QStringLiteral("00") : coreSign()));
              result.success(QVariant());
            });
  }
  void TearDown() override {
    // The registry is a member and is destroyed with the fixture, so the toolkit is attached to
    // the engine and window alone before the base is torn down.
    app::service<app::Toolkit>().attach(&engine, &window);
    AccountWorld::TearDown();
  }
  // The tunnel core's signature over the lower-cased device texts.
  QString coreSign() const {
    // The signed text is version, name, model and OS version joined by "|": version "1" on a
    // device "Pad", "M1", "17.0" would give "1|pad|m1|17.0". It is keyed with the backend's own
    // secret, so backend and test agree, and the hex text of the SHA-256 HMAC has 64 characters.
    // The device brand is sent with the request but is not signed.
    const app::DeviceFacts& d = app::deviceFacts();
    const QString message = version + QLatin1Char('|') + d.name.toLower() + QLatin1Char('|') +
                            d.model.toLower() + QLatin1Char('|') + d.osVersion.toLower();
    return QString::fromLatin1(QMessageAuthenticationCode::hash(
                                   message.toUtf8(), stack->state().connection.guestProofSecret,
                                   QCryptographicHash::Sha256)
                                   .toHex());
  }
  QStringList askedKeys() const {
    QStringList out;
    for (const auto& c : calls)
      if (c.method == QLatin1String("tunnel_property")) out << c.argument(QStringLiteral("key"));
    return out;
  }

  platform::ChannelRegistry registry;
  std::shared_ptr<PropertyService> service;
  QList<platform::MethodCall> calls;
  QStringList silent;
  QString version = QStringLiteral("1");
  bool wrongSign = false;
};

TEST_F(Guests, TheTunnelPropertiesAreReadOnceThroughTheBridge) {
  awaitDone(service->loadTunnelProperties());
  EXPECT_EQ(askedKeys(), (QStringList{QStringLiteral("5d1c0e6f2a7b48e39c4f0b21a6d8e7c3"),
                                      QStringLiteral("a3f9e2d47b1c4e8f9a0b6c5d2e1f7a84")}));
  EXPECT_EQ(service->securityVersion(), "1");
  EXPECT_EQ(service->signature(), coreSign());
  awaitDone(service->loadTunnelProperties());
  EXPECT_EQ(askedKeys().size(), 2) << "both known: no second read";

  // The identifiers are settings.
  platform::Settings::instance().set(QStringLiteral("connection.tunnel_property_first"),
                                     "0123456789abcdef0123456789abcdef");
  // The identifier is looked up at each call, so a changed setting counts at once, also in the
  // fixture's handler, which compares against the same functions.
  EXPECT_EQ(app::TunnelConnectionService::tunnelPropertyFirstId(),
            "0123456789abcdef0123456789abcdef");
}

TEST_F(Guests, AMissingValueIsAskedAgainAndASilentHostIsWaitedFiveSeconds) {
  // The host answers the first value but nothing for the second.
  silent << app::TunnelConnectionService::tunnelPropertySecondId();
  awaitDone(service->loadTunnelProperties(), Milliseconds(100));
  EXPECT_EQ(service->securityVersion(), "1");
  EXPECT_TRUE(service->signature().isEmpty());
  calls.clear();
  silent.clear();
  awaitDone(service->loadTunnelProperties());
  EXPECT_EQ(askedKeys(), QStringList{app::TunnelConnectionService::tunnelPropertySecondId()})
      << "only the missing value";
  EXPECT_EQ(service->signature(), coreSign());

  // A host that never answers: the load gives up after 5 seconds without error.
  auto other = std::make_shared<PropertyService>();
  // Replaces the fixture's handler on the same channel. A new service is needed too, since the old
  // one holds both values and would ask nothing.
  registry.hostChannel(app::kVpnChannelName)
      ->setMethodCallHandler([](const platform::MethodCall&, platform::MethodResult r) {
        // A dropped result handle answers its call by itself, with "no_answer". Holding the
        // handles keeps the calls open, so only the load's own time limit can end the wait.
        static QList<platform::MethodResult> kept;  // held unanswered
        kept << r;
      });
  const qint64 before = app::clock().nowMs();
  awaitDone(other->loadTunnelProperties(), Milliseconds(250));
  EXPECT_GE(app::clock().nowMs() - before, 5000);
  EXPECT_LE(app::clock().nowMs() - before, 5500);
  EXPECT_TRUE(other->securityVersion().isEmpty());
}

TEST_F(Guests, TheUnsignedGuestRequestGivesAGuestRecord) {
  const app::UserRecord r = await(app::requestGuestSession(*api));
  EXPECT_EQ(r.token.size(), 64) << "the device's login token";
  EXPECT_EQ(r.type, "free");
  EXPECT_TRUE(r.uid && !r.uid->isEmpty());
  ASSERT_TRUE(r.endTime);
  EXPECT_GT(*r.endTime, QDateTime::currentDateTime());
  EXPECT_EQ(r.flow, 1073741824.0) << "1 GiB";
  EXPECT_TRUE(r.init);
  EXPECT_EQ(r.data["status"], "ok");

  // The request: the six values in their order, the tunnel core's values unchanged, no
  // signature or timestamp of the client.
  const Json params = lastParams("/api/v3/guest/get");
  // Picks the six names out in the order the request lists them, passing over the common
  // parameters. The comparison depends on a Json type that keeps insertion order: sorted by name,
  // device_brand would come first and security_version last but one.
  std::vector<std::string> own;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string k = it.key();
    if (k == "security_version" || k == "device_name" || k == "device_brand" ||
        k == "device_model" || k == "device_os_version" || k == "sign")
      own.push_back(k);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"security_version", "device_name", "device_brand",
                                           "device_model", "device_os_version", "sign"}));
  EXPECT_EQ(params["sign"], coreSign().toStdString());
  EXPECT_EQ(params["security_version"], "1");
  EXPECT_EQ(params["device_brand"], "apple");
  EXPECT_EQ(params["device_name"], app::deviceFacts().name.toLower().toStdString());
  EXPECT_FALSE(params.contains("timestamp"));
  EXPECT_EQ(params["device"], "0123456789abcdef0123456789abcdef") << "the common parameters";
}

TEST_F(Guests, AStartedSessionStoresTheGuestRecord) {
  TestUser user;
  const app::UserRecord started = await(app::startGuestSession(user));
  EXPECT_EQ(user.calls, QStringList{QStringLiteral("notify")});
  ASSERT_TRUE(user.record);
  EXPECT_EQ(started.token, user.record->token);
  const std::optional<Json> stored = await(app::secureStoreReadJson(QStringLiteral("user")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(q((*stored)["token"]), user.record->token) << "the guest token is stored";
  EXPECT_FALSE(user.record->token.isEmpty());
  // The backend accepts the guest's token for the user calls at once.
  app::RequestOptions status;
  status.params = Json{{"token", user.record->token.toStdString()}};
  const app::ApiResult answer = await(api->request(QStringLiteral("/api/v3/user/get"), status));
  // Only the token is judged here: an answer without a reason, or with a different one, passes.
  EXPECT_NE(answer.data().value("reason", std::string()), "invalid token") << answer.value().dump();

  // Recording the start is a step of its own after the session: it leaves the preference set and
  // one event with value 1, where a refusal logs 0.
  awaitDone(app::recordGuestSessionStarted());
  EXPECT_EQ(prefs->getBool(QStringLiteral("guest")), true);
  ASSERT_EQ(events(QStringLiteral("guest_mode")).size(), 1);
  EXPECT_EQ(events(QStringLiteral("guest_mode"))[0], (Json{{"value", 1}}));
}

TEST_F(Guests, WithTheAppsUserModelTheGuestBecomesTheCurrentUser) {
  auto model = std::make_unique<app::AppUserModel>();
  model->startLoading();
  awaitDone(model->ready());
  await(app::startGuestSession(*model));
  ASSERT_TRUE(model->currentUser());
  EXPECT_FALSE(model->isSignedIn()) << "a guest record is not a signed-in user";
  EXPECT_EQ(model->userType(), "guest");
  const std::optional<Json> stored = await(app::secureStoreReadJson(QStringLiteral("user")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(q((*stored)["token"]), model->currentUser()->token);
  model.reset();
}

TEST_F(Guests, RefusalsAreMappedToTheirTexts) {
  struct Case {
    const char* raw;
    const char* key;  // none: shown unchanged
    bool limit;
  } cases[] = {{"not connect redis", "guest_mode_off_msg", false},
               {"not found pid", "guest_mode_off_msg", false},
               {"record not found", "guest_mode_off_msg", false},
               {"invalid client ip", "guest_mode_limit_reached", false},
               {"invalid request", "guest_mode_limit_reached", false},
               {"over limit guest", "guest_mode_limit_reached", true},
               {"something else", nullptr, false}};
  for (const Case& c : cases) {
    // Two results are needed because the text does not tell the cases apart: "invalid request" and
    // "over limit guest" both read as guest_mode_limit_reached, but only the second sets
    // deviceLimitReached. A reason without a key passes through word for word.
    const app::GuestRefusal r = app::guestRefusalFor(QString::fromLatin1(c.raw));
    EXPECT_EQ(r.message, c.key ? tr(QString::fromLatin1(c.key)) : QString::fromLatin1(c.raw))
        << c.raw;
    EXPECT_EQ(r.deviceLimitReached, c.limit) << c.raw;
    if (c.key) {
      // If translate() gave an untranslated key back, the comparison of the messages would still
      // hold, with the key on both sides; this check rules that out.
      EXPECT_NE(r.message, QString::fromLatin1(c.key)) << "translated: " << c.raw;
    }
  }
}

TEST_F(Guests, TheBackendsRefusalsReachTheCaller) {
  TestUser user;
  QString message;
  // Runs one attempt and turns its end into data: "success" is added only when the task returns,
  // and a failure leaves its text in message. A successful attempt does not touch message, so an
  // older text would remain.
  auto start = [&] {
    try {
      await(app::startGuestSession(user));
      user.calls << QStringLiteral("success");
    } catch (...) {
      message = messageOf(std::current_exception());
    }
  };

  // A wrong proof of the tunnel core.
  wrongSign = true;
  start();
  EXPECT_EQ(message, "invalid request");
  EXPECT_EQ(user.calls, QStringList{QStringLiteral("error")}) << "notify off, no success";
  EXPECT_FALSE(user.record) << "the current record is unchanged";
  EXPECT_EQ(await(app::recordGuestSessionRefused(message)),
            tr(QStringLiteral("guest_mode_limit_reached")));
  EXPECT_FALSE(prefs->getBool(QStringLiteral("guest")))
      << "only the device limit sets the preference";

  // The device's sessions are used up.
  wrongSign = false;
  // A fresh service reads the tunnel's properties again.
  service = std::make_shared<PropertyService>();
  // The old service holds the wrong signature as a known value and would not ask for it again.
  api->connection = service;
  stack->state().connection.guestDeviceLimit = 0;
  start();
  EXPECT_EQ(message, "over limit guest");
  EXPECT_EQ(await(app::recordGuestSessionRefused(message)),
            tr(QStringLiteral("guest_mode_limit_reached")));
  EXPECT_EQ(prefs->getBool(QStringLiteral("guest")), true);
  const auto logged = events(QStringLiteral("guest_mode"));
  // Each of the two refusals has logged an event, although only this one set the preference. The
  // type is the backend's raw reason, not the translated text.
  ASSERT_EQ(logged.size(), 2);
  EXPECT_EQ(logged[1], (Json{{"value", 0}, {"type", "over limit guest"}}));

  // The path is rate limited per client address.
  stack->state().connection.guestDeviceLimit = 3;
  // The device limit is back at 3, so it no longer explains a refusal. With one request allowed,
  // the two attempts above have used up the share.
  stack->state().connection.guestRateRequests = 1;
  message.clear();
  start();
  EXPECT_EQ(message, "invalid client ip");
  EXPECT_EQ(await(app::recordGuestSessionRefused(message)),
            tr(QStringLiteral("guest_mode_limit_reached")));
}

TEST(GuestRecord, TheGuestAnswerFillsTheRecord) {
  const Json full = Json::parse(R"({"status": "ok", "guest": {
      "token": {"token": "t0k", "app": "plenvik", "uid": 42, "created": "2026-01-05 09:00:00", "roles": "VIP, Tester"},
      "access": {"oid": "o-1", "type": "free", "end": "2026-01-05 10:00:00", "flow": "1073741824"}}})");
  // Values change type on the way: the number 42 becomes the text "42", the text "1073741824" a
  // number. The end time has no zone and is read as UTC, and the roles "VIP, Tester" are split at
  // the comma, trimmed and lower-cased.
  app::UserRecord r = app::userRecordFromGuestData(full);
  EXPECT_EQ(r.token, "t0k");
  EXPECT_EQ(r.app, "plenvik");
  EXPECT_EQ(r.uid, "42");
  EXPECT_EQ(r.oid, "o-1");
  EXPECT_EQ(r.endTime, QDateTime(QDate(2026, 1, 5), QTime(10, 0), Qt::UTC).toLocalTime())
      << "UTC without zone";
  EXPECT_EQ(r.flow, 1073741824.0);
  EXPECT_EQ(r.roles, (QStringList{QStringLiteral("vip"), QStringLiteral("tester")}));
  EXPECT_EQ(r.data, full);

  // Without access: type "free", no end, allowance 0.0 (never unlimited); the parse stops there.
  Json noAccess = full;
  noAccess["guest"].erase("access");
  r = app::userRecordFromGuestData(noAccess);
  EXPECT_EQ(r.token, "t0k");
  EXPECT_EQ(r.type, "free");
  EXPECT_FALSE(r.endTime);
  EXPECT_EQ(r.flow, 0.0);
  // The roles are still present in the token object; they stay empty because they are read only
  // after the access part.
  EXPECT_TRUE(r.roles.isEmpty());

  Json badFlow = full;
  badFlow["guest"]["access"]["flow"] = "lots";
  EXPECT_EQ(app::userRecordFromGuestData(badFlow).flow, 0.0);
  Json noToken = full;
  noToken["guest"]["token"].erase("token");
  EXPECT_EQ(app::userRecordFromGuestData(noToken).token, "");
  EXPECT_EQ(app::userRecordFromGuestData(Json{{"status", "ok"}}).token, "")
      << "no guest: nothing read";
}

}  // namespace
}  // namespace accounttest
