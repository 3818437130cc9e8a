// The diagnostics panel: the source texts and the IP-information state, the fact sections, the
// brain switch against the development stack (a second hub, the automatic choice, an empty
// brand, a refused configuration, a host that refuses the probe, which failures of the user's
// refresh sign out, bad input, the busy button), the needle test (a needle page, none, a page
// that is no needle page) and the probe rows' refresh every 3 s.

#include "diagnostics_world.h"

#include "app/connection/network_facts.h"
#include "app/core/core_settings.h"
#include "app/diagnostics/brain_page.h"
#include "app/shell/theme.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace diagnosticstest;
using app::Milliseconds;

namespace {

// A signed-in user whose status refresh without the session check (the reload's after a brain
// switch) fails as the test says; other refreshes answer.
class SignedInUser : public app::UserModel {
 public:
  app::UserRecord record;
  bool signedIn = true;
  // Null lets the reload's refresh answer. Anything else is thrown again at each such refresh
  // until a test changes it.
  std::exception_ptr reloadFailure;
  int reloadRefreshes = 0, signOuts = 0;
  const app::UserRecord* currentUser() const override { return signedIn ? &record : nullptr; }
  bool isSignedIn() const override { return signedIn; }
  QCoro::Task<std::optional<app::UserRecord>> loadStoredUser() override {
    co_return signedIn ? std::optional<app::UserRecord>(record) : std::nullopt;
  }
  QCoro::Task<app::UserRecord> refreshStatus(app::StatusRefreshOptions options) override {
    // Refreshes with the session check are neither counted nor made to fail, so those of the start
    // do not disturb a case's count.
    if (!options.sessionRejectionCheck) {
      ++reloadRefreshes;
      if (reloadFailure) std::rethrow_exception(reloadFailure);
    }
    co_return record;
  }
  // The record stays as it is, so setting signedIn back to true brings the same user back for a
  // next case.
  QCoro::Task<> signOut() override {
    ++signOuts;
    signedIn = false;
    Q_EMIT changed();
    co_return;
  }
};

class BrainPageTest : public DiagnosticsWorld {
 protected:
  // The splash is replaced before start(), which would otherwise run the real sequence. useHost()
  // comes last, after home is reached, so that a test begins on hub(0) whatever host the start
  // chose.
  void startAtHome() {
    startStack();
    agreePolicy();
    app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
        std::make_shared<app::splash::PassOn>());
    start();
    ASSERT_TRUE(until([&] { return atHome(); }));
    useHost(hub(0));
  }
  std::unique_ptr<app::BrainPageState> page() {
    auto p = std::make_unique<app::BrainPageState>();
    // The QML engine makes this call for objects it builds. The page is built in C++ here, so it
    // has to be made by hand.
    p->componentComplete();
    return p;
  }
  QString topTitle() { return topDialogProperties().value("title").toString(); }
  // Asks the page to switch to the host and brand, confirms the host and waits for the end.
  void switchBrain(app::BrainPageState& p, const QString& host, const QString& brand) {
    p.setHostField(host);
    p.setBrandField(brand);
    // changeBrain() returns long before the switch is over: it first waits for the host to be
    // confirmed, and busy() falls after success and failure alike. The assertions here end this
    // helper alone, which is why its callers wrap it in ASSERT_NO_FATAL_FAILURE.
    p.changeBrain();
    ASSERT_TRUE(confirmWhenAsked());
    ASSERT_TRUE(until([&] { return !p.busy(); }, Milliseconds(100), 2000));
  }
  // After a failed switch from the first hub under "quorvane": all of it as it was, and the
  // failure dialog.
  void expectTheFirstHubAndQuorvaneStill() {
    // A switch touches the host in use, the stored host, the brand and the theme. They are checked
    // one by one because putting back some of them would leave the app between two brands or
    // hosts.
    EXPECT_EQ(app::service<app::HostState>().chosenHost, hub(0)) << "the host comes back";
    EXPECT_FALSE(prefHas("host"));
    EXPECT_EQ(app::service<app::AppConfigService>().brand(), "quorvane");
    EXPECT_EQ(app::AppTheme::current().word(), "quorvane");
    EXPECT_EQ(topTitle(), tr("brain_change_failed_title"));
  }
  QString tr(const char* key) { return app::service<app::LocaleModel>().translate(key); }
  // Confirms the host when the confirmation shows.
  bool confirmWhenAsked() {
    // Gives up with false when no confirmation shows, so a switch that never asks fails in the
    // caller's assertion instead of hanging.
    if (!until([&] { return topDialog() == app::kConfirmListDialogUrl.toString(); },
               Milliseconds(50), 400))
      return false;
    router().closeDialog(true);
    return true;
  }
  Json control(const QString& path, const Json& body) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(stack->controlUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(body.dump()));
    EXPECT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, 10000));
    // Read in full before the function ends: the manager is local and takes its replies with it.
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    // Parsed without exceptions, so an answer that is not JSON gives a discarded value and not a
    // throw in the middle of a test.
    return Json::parse(answer.begin(), answer.end(), nullptr, false);
  }
};

TEST_F(BrainPageTest, SourceTextsAndTheIpInformationState) {
  const QDateTime now = app::clock().now();
  // Without a time there is no age to show, and the source stands alone; an empty source gives an
  // empty text.
  EXPECT_EQ(app::sourceText("", std::nullopt), "");
  EXPECT_EQ(app::sourceText("stun:stun1", std::nullopt), "stun:stun1");
  struct Case {
    qint64 ago;
    const char* age;
  };
  // The age is given in the largest unit it fills, rounded down: 59 s stays "59s", 60 s becomes
  // "1m", 3,600 s "1h", and 25 hours become "1d". The virtual clock stands still meanwhile, so
  // these limits can be tested to the second.
  for (const Case& c : {Case{59, "59s"}, Case{60, "1m"}, Case{59 * 60, "59m"}, Case{3600, "1h"},
                        Case{25 * 3600, "1d"}}) {
    const QDateTime at = now.addSecs(-c.ago);
    EXPECT_EQ(
        app::sourceText("ipify", at),
        "ipify · " + at.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + " (" + c.age + " ago)");
  }
  app::NetworkFacts& facts = service->facts();
  EXPECT_EQ(app::ipInfoState(*service), "unresolved");
  // The address found now (STUN answers; no backend client for the rest).
  facts.setApiSource([] { return std::shared_ptr<app::BackendApiClient>(); });
  facts.setStunRunner(
      [](QString, int, bool) -> QCoro::Task<QString> { co_return QStringLiteral("203.0.113.10"); });
  runDone(facts.lookupPublicIp());
  ASSERT_EQ(facts.currentIp(), "203.0.113.10");
  EXPECT_EQ(app::ipInfoState(*service), "fresh");
  facts.markNetworkEvent();
  EXPECT_EQ(app::ipInfoState(*service), "dirty") << "a pending change, however fresh the time";
  // A pending change outranks the age. It has to expire first, or the address would still be
  // "dirty" after the six minutes instead of "stale".
  facts.expireNetworkChange();
  clock->advance(Milliseconds(6 * 60 * 1000));
  EXPECT_EQ(app::ipInfoState(*service), "stale");
}

TEST_F(BrainPageTest, TheFactSectionsInTheirOrder) {
  // An empty id takes away the row computed from it, while the row for the id itself stays. That
  // leaves two rows under "Device Identity".
  app::service<app::AppConfigService>().systemGuid.clear();
  auto p = page();
  const QVariantList sections = p->sections();
  ASSERT_EQ(sections.size(), 5);
  QStringList titles;
  for (const QVariant& s : sections) titles << s.toMap().value("title").toString();
  EXPECT_EQ(titles, (QStringList{"App", "Device Identity", "Network", "Clipboard Data",
                                 "Device Info Plugin"}));
  QStringList device;
  for (const QVariant& r : sections[1].toMap().value("rows").toList())
    device << r.toMap().value("label").toString();
  EXPECT_EQ(device, (QStringList{"Device", "Native Device UUID"})) << "no md5 without a UUID";
  // A section without rows keeps its place in the list and brings a text to show instead.
  EXPECT_TRUE(sections[3].toMap().value("rows").toList().isEmpty());
  EXPECT_EQ(sections[3].toMap().value("empty").toString(), "-- No Data --");
  const QVariantMap core = sections[0].toMap().value("rows").toList().value(0).toMap();
  EXPECT_EQ(core.value("label").toString(), "Core");
}

TEST_F(BrainPageTest, ASwitchToASecondHubReloadsAndStaysBusyUntilTheReloadEnds) {
  startAtHome();
  auto p = page();
  p->setHostField(hub(1));
  p->setBrandField(QStringLiteral("tivara"));
  p->changeBrain();
  // Busy from the press on, before the host is even confirmed, so the button is already blocked
  // while the dialog is open.
  EXPECT_TRUE(p->busy());
  ASSERT_TRUE(confirmWhenAsked());
  // The fields still hold hub(1) and "tivara", so a press that got through would begin the same
  // switch again.
  p->changeBrain();  // a second press while busy: ignored
  ASSERT_TRUE(until([&] { return !p->busy(); }, Milliseconds(100), 2000));
  EXPECT_EQ(app::service<app::HostState>().chosenHost, hub(1));
  // After a success host and brand are stored as well as used, the brand under the key "app".
  EXPECT_EQ(prefs->getString("host"), std::optional<QString>(hub(1)));
  EXPECT_EQ(app::service<app::AppConfigService>().brand(), "tivara");
  EXPECT_EQ(app::AppTheme::current().word(), "tivara");
  EXPECT_EQ(prefs->getString("app"), std::optional<QString>("tivara"));
  EXPECT_TRUE(atHome());
  EXPECT_EQ(topTitle(), tr("brain_change_success_title"));
}

TEST_F(BrainPageTest, AnEmptyHostResolvesAutomaticallyAndAnEmptyBrandIsPlenvik) {
  startAtHome();
  // Stored first so that its removal can be seen: an automatic choice must not leave an earlier
  // fixed host behind.
  run(prefs->setString("host", hub(1)));
  app::service<app::AppConfigService>().setBrand("quorvane");
  auto p = page();
  p->setHostField("");
  p->setBrandField("  ");
  // No confirmation is answered here: with no host typed there is none to confirm, and the page
  // goes straight to the automatic choice.
  p->changeBrain();
  ASSERT_TRUE(until([&] { return !p->busy(); }, Milliseconds(100), 2000));
  EXPECT_FALSE(prefHas("host")) << "the stored host goes";
  EXPECT_FALSE(p->hostField().isEmpty()) << "the claimed host shows";
  // The two blanks are trimmed to nothing, and an empty brand means "plenvik". As this is the
  // default, it is used without being stored.
  EXPECT_EQ(p->brandField(), "plenvik");
  EXPECT_EQ(app::service<app::AppConfigService>().brand(), "plenvik");
  EXPECT_FALSE(prefHas("app"));
}

TEST_F(BrainPageTest, AFailedReloadPutsHostBrandAndThemeBackAndShowsTheError) {
  startAtHome();
  // "quorvane" is neither the default nor the brand asked for, so falling back to the default
  // would not pass for putting the old brand back.
  app::applyBrandTheme("quorvane");
  app::service<app::AppConfigService>().setBrand("quorvane");
  // The stack now refuses its configuration while hub(1) still answers the probe. The switch
  // therefore gets as far as the reload and fails with the new host already in use.
  control("/control/config", Json{{"refusal", "config offline"}});
  auto p = page();
  ASSERT_NO_FATAL_FAILURE(switchBrain(*p, hub(1), "tivara"));
  expectTheFirstHubAndQuorvaneStill();
  EXPECT_NE(topDialogProperties().value("message").toString(), tr("brain_app_invalid"))
      << "the real error";
}

TEST_F(BrainPageTest, AHostThatRefusesTheProbeChangesNothingAndSaysWhy) {
  startAtHome();
  app::applyBrandTheme("quorvane");
  app::service<app::AppConfigService>().setBrand("quorvane");
  // This time the failure comes at the probe, one step earlier than a refused configuration, and
  // the reload is not reached.
  ASSERT_TRUE(host(hub(1))->setDown(true));
  auto p = page();
  ASSERT_NO_FATAL_FAILURE(switchBrain(*p, hub(1), "tivara"));
  expectTheFirstHubAndQuorvaneStill();
  EXPECT_FALSE(topDialogProperties().value("message").toString().isEmpty())
      << "the probe's own error";
  bool failedRow = false;
  // A row's status is -1 for a failed probe. Other hosts may have rows too, so one match among
  // them is enough.
  for (const QVariant& row : p->probeRows())
    failedRow |= row.toMap().value("host") == hub(1) && row.toMap().value("status").toInt() == -1;
  EXPECT_TRUE(failedRow) << "its Domain Result row shows the failure";
}

TEST_F(BrainPageTest, AfterASwitchOnlyARefusedSessionSignsTheUserOut) {
  SignedInUser* user = nullptr;
  // Set before the start, which creates the user model through this factory. The provider owns the
  // object; the test keeps a plain pointer to steer it between the cases.
  app::StateProvider<app::UserModel>::setFactory([&user] {
    auto u = std::make_unique<SignedInUser>();
    u->record.token = QStringLiteral("token-1");
    user = u.get();
    return u;
  });
  startAtHome();
  ASSERT_NE(user, nullptr);
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool signedOut;
  };
  // The last two failures have the same type, so the text "invalid token" alone tells a refused
  // session from a server that is merely busy.
  const Case cases[] = {
      {"a network error", std::make_exception_ptr(app::NetworkError("Connection refused")), false},
      {"another refusal", std::make_exception_ptr(app::AppError("server busy")), false},
      {"invalid token", std::make_exception_ptr(app::AppError("invalid token")), true},
  };
  int target = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user and the counters outlive a case, so they are set anew and no case depends on the
    // one before it.
    user->signedIn = true;
    user->signOuts = 0;
    user->reloadRefreshes = 0;
    user->reloadFailure = c.failure;
    auto p = page();
    ASSERT_NO_FATAL_FAILURE(switchBrain(*p, hub(target), "plenvik"));
    target = 1 - target;  // each case switches to the other hub
    // Shows that the reload really met the failure; without this, a count of no sign-outs would
    // prove nothing.
    EXPECT_EQ(user->reloadRefreshes, 1);
    EXPECT_EQ(user->signOuts, c.signedOut ? 1 : 0);
    router().closeAllDialogs();
  }
}

TEST_F(BrainPageTest, BadInputIsRefusedBeforeAnythingChanges) {
  startAtHome();
  auto p = page();
  struct Case {
    const char* host;
    const char* brand;
    const char* title;
  };
  // The first case is refused for its brand and has a title of its own. The other two share the
  // title for a bad host: one address is plain http, the other has a path and a query.
  for (const Case& c : {Case{"https://127.0.0.12", "a#b", "brain_app_invalid"},
                        Case{"http://evil.test", "plenvik", "brain_change_failed_title"},
                        Case{"https://x.test/path?q", "plenvik", "brain_change_failed_title"}}) {
    SCOPED_TRACE(c.host);
    p->setHostField(c.host);
    p->setBrandField(c.brand);
    p->changeBrain();
    // None of the cases gets as far as the confirmation, so busy() has to fall without an answer
    // to a dialog.
    ASSERT_TRUE(until([&] { return !p->busy(); }, Milliseconds(50), 200));
    EXPECT_EQ(topTitle(), tr(c.title));
    EXPECT_EQ(app::service<app::HostState>().chosenHost, hub(0));
    router().closeAllDialogs();
  }
}

TEST_F(BrainPageTest, TheNeedleTestDecodesTheStacksPagesAndNeedsAUrl) {
  startAtHome();
  auto p = page();
  p->fetchNeedle("");
  ASSERT_TRUE(until([&] { return !topDialog().isEmpty(); }, Milliseconds(50), 200));
  EXPECT_EQ(topTitle(), tr("needle_url_invalid_title"));
  router().closeAllDialogs();
  // Taken from the configuration the stack hands to clients, so the test asks for a page that the
  // stack really serves.
  const QString needle = backendtest::q(stack->clientConfig()["backend"]["needle_pages"][0]);
  p->fetchNeedle(needle);
  // The dialog's title is the address that was asked for. Waiting for it tells this answer from a
  // dialog of an earlier request.
  ASSERT_TRUE(until([&] { return topTitle() == needle; }, Milliseconds(50), 400));
  EXPECT_FALSE(topDialogProperties()
                   .value("extraProperties")
                   .toMap()
                   .value("hosts")
                   .toStringList()
                   .isEmpty())
      << topDialogProperties().keys().join(",").toStdString();
  router().closeAllDialogs();
  // A page that is no needle page: its dialog, without hosts.
  const QString notANeedle = hub(0) + "/no-needle-here";
  // The host answers, but not with a needle page. This is a result like any other, shown as a
  // dialog with an empty host list.
  p->fetchNeedle(notANeedle);
  ASSERT_TRUE(until([&] { return topTitle() == notANeedle; }, Milliseconds(50), 400));
  EXPECT_TRUE(topDialogProperties()
                  .value("extraProperties")
                  .toMap()
                  .value("hosts")
                  .toStringList()
                  .isEmpty());
  EXPECT_TRUE(until([&] { return !p->needleBusy(); }, Milliseconds(50), 100));
}

TEST_F(BrainPageTest, WhileAProbeRunsItsRowSpinsAndTheResultsRefreshEveryThreeSeconds) {
  const QString slow = QStringLiteral("https://slow.test");
  auto& config = app::service<app::AppConfigService>();
  app::AppConfigService::ProbeRecord pending;
  pending.start = app::clock().now();
  // A record with a start and its status left at 0 is a probe under way. It has to be there before
  // the page is made, so that the page finds it and starts its refresh.
  config.probeResults.push_back({slow, pending});
  auto p = page();
  auto statusOf = [&]() {
    for (const QVariant& row : p->probeRows())
      if (row.toMap().value("host") == slow) return row.toMap().value("status").toInt();
    // -1 already stands for a failed probe, so a missing row needs a value of its own.
    return -2;
  };
  // The page's own first requests (the core's version, the ISP) end within their 5 s.
  clock->advance(Milliseconds(6000));
  app::VirtualClock::drainEvents();
  int rebuilds = 0;
  // Connected after the page's first requests have ended, so that their changes are not counted as
  // rebuilds.
  QObject::connect(p.get(), &app::BrainPageState::changed, [&rebuilds] { ++rebuilds; });
  EXPECT_EQ(statusOf(), 0) << "the row spins";
  EXPECT_TRUE(p->probeRefreshActive());
  // The refresh has ticked at 3,000 and 6,000 ms, so the next tick is due at 9,000. 2,999 ms more
  // stop just short of it.
  clock->advance(Milliseconds(2999));
  EXPECT_EQ(rebuilds, 0);
  clock->advance(Milliseconds(1));
  EXPECT_EQ(rebuilds, 1) << "rebuilt every 3 s";
  clock->advance(Milliseconds(3000));
  EXPECT_EQ(rebuilds, 2);

  // Writing to the record does not tell the page anything; the next tick picks the result up.
  config.probeRecord(slow)->status = 1;
  config.probeRecord(slow)->duration = 120;
  clock->advance(Milliseconds(3000));
  EXPECT_EQ(rebuilds, 3) << "the tick that finds it settled still rebuilds";
  // The order matters: a refresh that stopped before its last rebuild would leave the row spinning
  // for good.
  EXPECT_FALSE(p->probeRefreshActive()) << "and then stops";
  // Time for three more ticks, none of which may come.
  clock->advance(Milliseconds(9000));
  EXPECT_EQ(rebuilds, 3);
  EXPECT_EQ(statusOf(), 1);
  EXPECT_TRUE(p->probeRows().value(0).toMap().value("when").toString().endsWith(" 120ms"));
}

}  // namespace
