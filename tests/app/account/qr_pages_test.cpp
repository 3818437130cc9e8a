// The QR sign-in pages, the recovery page, the deletion dialog and the device list's QR tiles,
// driven as a user would against the development backend; the second device is the backend's
// QR store, the camera a scripted frame source fed with the QR images the application draws.

#include "account_pages_world.h"

#include "app/account/account_deletion.h"
#include "app/account/account_operations.h"
#include "app/account/contact_change_forms.h"
#include "app/account/login_page_state.h"
#include "app/account/qr_decoder.h"
#include "app/account/qr_display_page_state.h"
#include "app/account/qr_frame_source.h"
#include "app/account/qr_scanner_page_state.h"
#include "app/account/qr_sign_in.h"
#include "app/account/recover_username_page_state.h"
#include "app/account_centre/device_list_page.h"
#include "app/core/app_config.h"
#include "app/core/startup.h"
#include "app/shell/navigate.h"
#include "app/shell/qr_image.h"
#include "app/shell/snack_bar.h"
#include "app/shell/theme.h"

#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTransform>

#include <gtest/gtest.h>

namespace accounttest {
namespace {

// The camera of the tests: it starts (or fails) when told and hands over the frames it is fed.
class ScriptedFrameSource : public app::QrFrameSource {
 public:
  using QrFrameSource::QrFrameSource;
  // Answers within the call with exactly one signal, failed or started, so a page is past its
  // starting phase as soon as it has started the camera.
  void start() override {
    ++starts;
    if (failure)
      Q_EMIT failed(*failure);
    else
      Q_EMIT started();
  }
  void stop() override { ++stops; }
  // Converts the image into a video frame first, so the page decodes it the way it would decode a
  // camera's.
  void feed(const QImage& image) { Q_EMIT frameArrived(app::videoFrameOf(image)); }
  // When set, each start fails with this reason; when empty, starting succeeds.
  std::optional<Failure> failure;
  int starts = 0, stops = 0;
};

// The locator hands this factory to the scanner pages. A test never builds a source itself; it
// reaches the one a page has created through last.
class ScriptedCamera : public app::QrFrameSourceFactory {
 public:
  app::QrFrameSource* create(QObject* parent) override {
    auto* source = new ScriptedFrameSource(parent);
    // Copied at creation: changing the factory's failure later has no effect on a source that
    // already exists, so a test sets it before it opens the page.
    source->failure = failure;
    last = source;
    return source;
  }
  std::optional<app::QrFrameSource::Failure> failure;
  // The parent owns the source, so this pointer turns null by itself when the page goes away.
  QPointer<ScriptedFrameSource> last;
};

// A camera's view of a code: the code on a grey desk, as large as a phone held up.
QImage cameraPicture(const QString& text, int side = 360) {
  QImage picture(1280, 720, QImage::Format_RGB32);
  picture.fill(QColor(110, 110, 110));
  QPainter painter(&picture);
  // Centres the code: with the default side of 360 its corner lies at (1280 - 360) / 2 = 460 and
  // (720 - 360) / 2 = 180.
  painter.drawImage((1280 - side) / 2, (720 - side) / 2,
                    app::qrImage(text, side, app::QrLevel::low));
  // The painter must be finished with the image before the image is returned.
  painter.end();
  return picture;
}

class QrPagesTest : public AccountPagesWorld {
 protected:
  // Registered before any page is open, so a scanner opened by a test gets its frames from this
  // camera.
  void SetUp() override {
    AccountPagesWorld::SetUp();
    camera = std::make_shared<ScriptedCamera>();
    app::ServiceLocator::instance().registerSingleton<app::QrFrameSourceFactory>(camera);
  }

  // Null when no such page is on screen and also when its state is of another type, so it serves
  // as a wait condition as well as a lookup.
  template <typename State>
  State* stateOf(const char* pageName) {
    QQuickItem* page = findItem(harness->root(), QString::fromLatin1(pageName));
    return page ? page->property("state").value<State*>() : nullptr;
  }
  // Pushes the route and waits for the state to exist, then settles once more so that the work the
  // page starts on opening is done. Returns null if the page never appears, which the caller has
  // to check.
  template <typename State>
  State* open(const char* route, const char* pageName, const QVariant& extra = {}) {
    router().pushNamed(QString::fromLatin1(route), extra);
    State* state = nullptr;
    settle([&] { return (state = stateOf<State>(pageName)) != nullptr; });
    settle();
    return state;
  }
  QQuickItem* item(const char* name) {
    return findItem(harness->root(), QString::fromLatin1(name));
  }
  // Saves one picture per brand theme, for example login_tabs-quorvane, and goes back to quorvane
  // so that the rest of the test runs under the same theme as before.
  void screenshots(const QString& name) {
    for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
      app::applyBrandTheme(QString::fromLatin1(theme));
      settle();
      harness->savePng(QStringLiteral("app.account"),
                       name + QLatin1Char('-') + QLatin1String(theme));
    }
    app::applyBrandTheme(QStringLiteral("quorvane"));
    settle();
  }
  // Moves virtual time in poll ticks, letting each poll's answer come.
  void tick(int times = 1) {
    // Advances one interval at a time: a poll still under way suppresses the next, so a single
    // jump over several intervals could yield fewer polls than ticks.
    for (int i = 0; i < times; ++i) {
      clock->advance(app::kQrPollInterval);
      settle();
    }
  }
  // Goes through the operation and not the login page, for tests that only need a session to
  // exist.
  void signInDemo() {
    await(app::signInWithPassword(app::userModel(), QString::fromLatin1(kDemoPassword),
                                  std::nullopt, QString::fromLatin1(kDemo)));
    ASSERT_TRUE(app::userModel().isSignedIn());
  }
  devstack::QrStore& qr() { return stack->state().accountAreas.qr; }
  qint64 now() { return stack->state().accountAreas.now(); }
  devstack::Account& demoAccount() {
    return *stack->state().accounts.findLogin(QString::fromLatin1(kDemo),
                                              QStringLiteral("username"));
  }
  // The id tells two phones apart; the other fields are alike, and the approval text is built from
  // the model and the platform, as in "DevPhone 1 (ios)".
  devstack::QrDevice phone(const char* id = "phone-1") {
    return devstack::QrDevice{QString::fromLatin1(id), QStringLiteral("ios"),
                              QStringLiteral("Second device"), QStringLiteral("DevPhone 1"),
                              QStringLiteral("17.0")};
  }
  // The code shown by the image item of the page, read back.
  std::optional<QString> shownCode() {
    // Takes the image's source address, cuts off the provider prefix to get the id, has a provider
    // draw that id anew and decodes the picture. It therefore checks what the page asks to be
    // drawn, not the pixels on screen. Empty when there is no image item or nothing can be
    // decoded.
    QQuickItem* image = item("qrCodeImage");
    if (!image) return std::nullopt;
    const QString source = image->property("source").toUrl().toString();
    const QString id = source.mid(QStringLiteral("image://plenvikqr/").size());
    app::QrImageProvider provider;
    QSize size;
    return app::decodeQrImage(provider.requestImage(id, &size, QSize()));
  }

  std::shared_ptr<ScriptedCamera> camera;
};

TEST_F(QrPagesTest, ANewUserShowsTheQrTheSecondDeviceApprovesAndTheClientIsSignedIn) {
  // Gives the login page something to return to: after the sign-in the shell must hold home and
  // menu, with the login page gone.
  router().pushNamed(QStringLiteral("menu"));
  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  ASSERT_NE(login, nullptr);
  screenshots(QStringLiteral("login_tabs"));
  ASSERT_TRUE(clickItem(item("qrTab")));
  ASSERT_TRUE(settle([&] { return !login->qrToken().isEmpty(); }));
  EXPECT_EQ(shownCode(), login->qrToken()) << "the code encodes exactly the token";
  screenshots(QStringLiteral("login_qr_show"));
  // The second device scans the code and approves it.
  devstack::QrToken* shown = qr().find(login->qrToken());
  ASSERT_NE(shown, nullptr);
  // Scanning alone must not sign anyone in, so after the next poll the login page is still on top;
  // only the approval below completes it.
  ASSERT_EQ(qr().scanAs(*shown, demoAccount(), now()).refusal, QString());
  tick();
  EXPECT_TRUE(router().shellNavigator()->top()->name() == QLatin1String("login"));
  ASSERT_EQ(qr().confirmAs(*shown, demoAccount(), QStringLiteral("approve"), now()).refusal,
            QString());
  tick();
  ASSERT_TRUE(settle([&] {
    return shellNames() == QStringList{"home", "menu"};
  })) << shellNames().join(",").toStdString();
  EXPECT_TRUE(app::userModel().isSignedIn());
  EXPECT_EQ(app::userModel().currentUser()->name, QStringLiteral("demo"));
  EXPECT_FALSE(secure("password")) << "a QR sign-in has no password to remember";
  // One completed sign-in is reported once, with the method qr, however many polls led to it.
  ASSERT_EQ(events(QStringLiteral("login")).size(), 1);
  EXPECT_EQ(events(QStringLiteral("login")).at(0)["method"], "qr");
  harness->savePng(QStringLiteral("app.account"), QStringLiteral("login_qr_signed_in"));
}

// Three separate endings of the same tab. After the rejection and after the deadline the test also
// ticks on and compares the request count, because an expired view with polling still running
// would look right.
TEST_F(QrPagesTest, TheShowTabEndsAtRejectionAtTheServersExpiryAndAtItsOwnDeadline) {
  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  ASSERT_NE(login, nullptr);
  login->showQrTab();
  ASSERT_TRUE(settle([&] { return !login->qrToken().isEmpty(); }));
  devstack::QrToken* t = qr().find(login->qrToken());
  qr().scanAs(*t, demoAccount(), now());
  // A rejection shows as an expired code on this tab; the scan tab has a message of its own for
  // it.
  qr().confirmAs(*t, demoAccount(), QStringLiteral("reject"), now());
  tick();
  EXPECT_TRUE(login->qrExpired());
  screenshots(QStringLiteral("login_qr_expired"));
  // Taken after the end; three more intervals must not add to it.
  const int afterEnd = countRequests("/api/v3/user/qr/status");
  tick(3);
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), afterEnd) << "polling ended";

  // The refresh link asks again; the server's "expired" ends that one.
  ASSERT_TRUE(clickItem(item("qrExpiredRefresh")));
  ASSERT_TRUE(settle([&] { return !login->qrToken().isEmpty() && !login->qrExpired(); }));
  qr().expire(*qr().find(login->qrToken()), now());
  tick();
  EXPECT_TRUE(login->qrExpired());

  // A code of 6 seconds ends after 6 seconds of virtual time though the server never says so.
  qr().lifetimeMs = 6000;
  login->refreshQr();
  ASSERT_TRUE(settle([&] { return !login->qrToken().isEmpty(); }));
  // 5900 ms is just short of the 6000 ms lifetime and the next 200 ms bring it to 6100, so the
  // code must end between the two checks.
  clock->advance(app::Milliseconds(5900));
  settle();
  EXPECT_FALSE(login->qrExpired());
  clock->advance(app::Milliseconds(200));
  settle();
  EXPECT_TRUE(login->qrExpired());
  const int atDeadline = countRequests("/api/v3/user/qr/status");
  tick(2);
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), atDeadline);
}

// Uses two clocks: the host's delay and qWait run in real time, while polling follows the virtual
// clock. That allows several poll intervals to pass while one answer is still on its way.
TEST_F(QrPagesTest, LateAnswersOfAnAbandonedAttemptChangeNothingAndPollsNeverOverlap) {
  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  ASSERT_NE(login, nullptr);
  // Long enough for the test to leave the tab or refresh while the token request is unanswered.
  host(hub(0))->setDelayMs(300);
  // The password tab while the token request is out: its answer is dropped, no timer starts.
  login->showQrTab();
  login->showPasswordTab();
  settle([&] { return countRequests("/api/v3/user/qr/generate") == 1; });
  // Waits past the 300 ms delay, so the abandoned answer has really arrived before the test claims
  // it was ignored.
  QTest::qWait(500);
  settle();
  EXPECT_TRUE(login->qrToken().isEmpty());
  tick(2);
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), 0);
  // Two refreshes: only the second code is shown and polled.
  login->showQrTab();
  login->refreshQr();
  ASSERT_TRUE(settle([&] { return !login->qrToken().isEmpty(); }));
  const QString shown = login->qrToken();
  // Gives the first refresh's answer time to arrive too, so it could overwrite the code if it were
  // not dropped.
  QTest::qWait(400);
  settle();
  // One from the abandoned attempt plus one each from showQrTab and refreshQr: 1 + 2 = 3. The
  // requests are sent; it is their outdated answers that are dropped.
  EXPECT_EQ(countRequests("/api/v3/user/qr/generate"), 3);
  EXPECT_EQ(login->qrToken(), shown) << "the first refresh's late answer changed nothing";
  host(hub(0))->setDelayMs(0);
  tick();
  EXPECT_EQ(lastParams("/api/v3/user/qr/status")["qr_token"], shown.toStdString());
  // A poll slower than the tick gets no second one until it returns.
  settle();
  // The answer now takes 1500 ms of real time, while the three advances below pass at once. The
  // first sends a poll and the other two find it still open, hence before + 1.
  host(hub(0))->setDelayMs(1500);
  const int before = countRequests("/api/v3/user/qr/status");
  clock->advance(app::kQrPollInterval);
  clock->advance(app::kQrPollInterval);
  clock->advance(app::kQrPollInterval);
  // Longer than the 1500 ms delay, so the poll has returned and the following tick is free to send
  // another.
  QTest::qWait(1800);
  settle();
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), before + 1);
  host(hub(0))->setDelayMs(0);
  tick();
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), before + 2) << "the next tick polls again";
}

TEST_F(QrPagesTest, TheScanTabReadsAnAccountQrAndSignsInOnceTheIssuerApproves) {
  // The issuer: the demo account on another device shows an account QR.
  signInDemo();
  // Created while demo is signed in, because this kind of code belongs to the account that shows
  // it.
  std::optional<app::QrCode> code = await(app::createQrToken(app::userModel(), true));
  ASSERT_TRUE(code);
  // Signs out here but keeps the server token, so the session that issued the code is not deleted
  // along with it.
  awaitDone(app::appUserModel().signOut(app::SignOutOptions{true}));
  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  ASSERT_NE(login, nullptr);
  login->showQrTab();
  settle();
  ASSERT_TRUE(clickItem(item("scanQrTab")));
  auto* scanner = stateOf<app::QrLoginScannerPageState>("qrLoginScannerPage");
  // Waits for the page and for its camera; a frame fed before the scanner is ready would have
  // nobody to read it.
  ASSERT_TRUE(settle([&] {
    return (scanner = stateOf<app::QrLoginScannerPageState>("qrLoginScannerPage")) != nullptr &&
           scanner->ready();
  }));
  // Opened without a session, the scanner only reads a token and hands it back; it does not
  // confirm anything itself.
  EXPECT_TRUE(scanner->tokenMode());
  const qint64 since = lastSeq();
  // The token is wrapped in an address here. The request checked further down carries the bare
  // token, so the scanner has to cut it out.
  camera->last->feed(
      cameraPicture(QStringLiteral("https://plenvik.test/qr?qr_token=") + code->token));
  ASSERT_TRUE(
      settle([&] { return router().shellNavigator()->top()->name() == QLatin1String("login"); }));
  ASSERT_TRUE(settle([&] { return login->qrWaiting(); }));
  ASSERT_TRUE(settle([&] { return countRequests("/api/v3/user/qr/login-request", since) == 1; }));
  // The wait above stops at the first request; this round lets a duplicate from the scanner appear
  // before the exact count is checked.
  settle();
  EXPECT_EQ(countRequests("/api/v3/user/qr/login-request", since), 1)
      << "the scanner sent nothing; the login page asked once";
  EXPECT_EQ(lastParams("/api/v3/user/qr/login-request")["qr_token"], code->token.toStdString());
  screenshots(QStringLiteral("login_qr_scan_waiting"));
  devstack::QrToken* t = qr().find(code->token);
  // The issuer approves on the backend, and the login page learns of it through its next poll.
  ASSERT_EQ(qr().confirmAs(*t, demoAccount(), QStringLiteral("approve"), now()).refusal, QString());
  tick();
  ASSERT_TRUE(settle([&] { return app::userModel().isSignedIn(); }));
}

TEST_F(QrPagesTest, ARejectedScanShowsTheDeclinedMessageOnTheScanTab) {
  signInDemo();
  std::optional<app::QrCode> code = await(app::createQrToken(app::userModel(), true));
  ASSERT_TRUE(code);
  awaitDone(app::appUserModel().signOut(app::SignOutOptions{true}));
  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  login->selectScanTab();
  app::QrLoginScannerPageState* scanner = nullptr;
  // The assignment inside the condition is intended: it keeps the pointer that ended the wait.
  ASSERT_TRUE(settle(
      [&] { return (scanner = stateOf<app::QrLoginScannerPageState>("qrLoginScannerPage")); }));
  // Hands over the bare token directly, without camera or decoder, which the test before this one
  // covers.
  scanner->onDetect(code->token);
  ASSERT_TRUE(settle([&] { return login->qrWaiting(); }));
  ASSERT_TRUE(settle([&] { return countRequests("/api/v3/user/qr/login-request") == 1; }));
  settle();
  // The rejection has to end the waiting state and leave a message on the tab, so the user knows
  // why nothing happened.
  qr().confirmAs(*qr().find(code->token), demoAccount(), QStringLiteral("reject"), now());
  tick();
  EXPECT_FALSE(login->qrWaiting());
  EXPECT_EQ(login->qrMessage(), tr("qr_declined"));
  screenshots(QStringLiteral("login_qr_scan_declined"));
}

TEST_F(QrPagesTest, TheScannerConfirmsADeviceQrOnlyAfterTheUserAgreed) {
  signInDemo();
  // Generated straight in the backend for another phone, as a device that wants to be signed in
  // would show it.
  const QString token =
      QString::fromStdString(qr().generate(QStringLiteral("device"), QString(), phone(), now())
                                 .data["qr_token"]
                                 .get<std::string>());
  auto* scanner = open<app::QrLoginScannerPageState>("qrLoginScanner", "qrLoginScannerPage");
  ASSERT_NE(scanner, nullptr);
  ASSERT_TRUE(scanner->ready());
  // With a session the same page works the other way round: it approves other devices instead of
  // handing a token back.
  EXPECT_FALSE(scanner->tokenMode());
  // A readable code that is no sign-in token does not count as a find, so the hint below still has
  // to come.
  camera->last->feed(cameraPicture(QStringLiteral("unrelated text")));
  screenshots(QStringLiteral("qr_scanner"));
  // The hint comes 8 s after the camera started.
  clock->advance(app::Milliseconds(7900));
  settle();
  EXPECT_FALSE(scanner->noDetect());
  clock->advance(app::Milliseconds(200));
  settle();
  EXPECT_TRUE(scanner->noDetect());
  screenshots(QStringLiteral("qr_scanner_hint"));

  const qint64 since = lastSeq();
  const QImage picture = cameraPicture(token);
  // A camera delivers the same code in frame after frame; four of them must cost one status
  // request and open one dialog.
  for (int i = 0; i < 4; ++i) {
    camera->last->feed(picture);
    settle();
  }
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(countRequests("/api/v3/user/qr/status", since), 1) << "a held code is handled once";
  EXPECT_EQ(countRequests("/api/v3/user/qr/confirm", since), 0) << "nothing before the user agreed";
  // The dialog must name the device that will be let in, by model and platform, so the user can
  // tell whose request it is.
  EXPECT_TRUE(topDialog()
                  ->pageProperties()
                  .value("textItems")
                  .toList()
                  .value(0)
                  .toMap()
                  .value("text")
                  .toString()
                  .contains(QStringLiteral("DevPhone 1 (ios)")));
  screenshots(QStringLiteral("qr_scanner_approval"));
  // True is the user's consent; the confirm request goes out only after it.
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return scanner->success(); }));
  EXPECT_EQ(lastParams("/api/v3/user/qr/confirm")["action"], "approve");
  EXPECT_EQ(scanner->successText(),
            app::service<app::LocaleModel>().text(QStringLiteral("qr_login_success_device"),
                                                  {{"device", "DevPhone 1 (ios)"}}));
  screenshots(QStringLiteral("qr_scanner_success"));
}

TEST_F(QrPagesTest, TheScannerRejectsWhenTheUserSaysNoAndRetriesAFailedCodeAfterThreeSeconds) {
  signInDemo();
  auto* scanner = open<app::QrLoginScannerPageState>("qrLoginScanner", "qrLoginScannerPage");
  ASSERT_NE(scanner, nullptr);
  const QString token =
      QString::fromStdString(qr().generate(QStringLiteral("device"), QString(), phone(), now())
                                 .data["qr_token"]
                                 .get<std::string>());
  scanner->onDetect(token);
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  // Closing without a result counts as a no, and the backend is told so with "reject" instead of
  // being left without an answer.
  router().closeDialog();
  ASSERT_TRUE(settle([&] { return countRequests("/api/v3/user/qr/confirm") == 1; }));
  EXPECT_EQ(lastParams("/api/v3/user/qr/confirm")["action"], "reject");
  settle();
  EXPECT_FALSE(scanner->success());
  // The scanner must be free again after a refusal, otherwise the codes below would be ignored.
  EXPECT_FALSE(scanner->processing());

  // A code that fails: one request while it is held, another one 3 s later.
  const qint64 since = lastSeq();
  scanner->onDetect(QStringLiteral("ffffffffffffffffffffffffffffffff"));
  settle([&] { return !app::service<app::SnackBar>().text().isEmpty(); });
  EXPECT_EQ(app::service<app::SnackBar>().text(), tr("qr_invalid_token"));
  // The same failed code again within the delay: the count stays at 1, so a code held before the
  // camera does not flood the server.
  scanner->onDetect(QStringLiteral("ffffffffffffffffffffffffffffffff"));
  settle();
  EXPECT_EQ(countRequests("/api/v3/user/qr/status", since), 1);
  // Once the delay has passed the same text is accepted again, which makes the second request.
  clock->advance(app::kFailedCodeRetryDelay);
  settle();
  scanner->onDetect(QStringLiteral("ffffffffffffffffffffffffffffffff"));
  settle([&] { return countRequests("/api/v3/user/qr/status", since) == 2; });
  EXPECT_EQ(countRequests("/api/v3/user/qr/status", since), 2);
  // The texts below would be swallowed while the last code is still being handled.
  ASSERT_TRUE(settle([&] { return !scanner->processing(); }));

  // Unreadable texts are refused unsent.
  const qint64 quiet = lastSeq();
  // One text is too long with 600 characters, the other carries a control character; both must be
  // refused before a request is made.
  for (const QString& bad : {QString(600, QLatin1Char('a')), QStringLiteral("a\u0007b")}) {
    // Clears the previous message, so the text compared below was set in this round.
    app::service<app::SnackBar>().hide();
    scanner->onDetect(bad);
    settle();
    EXPECT_EQ(app::service<app::SnackBar>().text(), tr("login_failed"));
  }
  EXPECT_EQ(requests(quiet).size(), 0u);
}

TEST_F(QrPagesTest, TheCameraErrorsShowTheirViews) {
  const struct {
    app::QrFrameSource::Failure failure;
    const char* key;
  } cases[] = {{app::QrFrameSource::Failure::unsupported, "camera_unsupported"},
               {app::QrFrameSource::Failure::unavailable, "camera_unavailable"},
               {app::QrFrameSource::Failure::permissionDenied, "camera_permission_denied"}};
  for (const auto& c : cases) {
    // Set before the page opens, because the source copies the failure when it is created and
    // reports it as soon as it starts.
    camera->failure = c.failure;
    auto* scanner = open<app::QrLoginScannerPageState>("qrLoginScanner", "qrLoginScannerPage");
    ASSERT_NE(scanner, nullptr);
    EXPECT_TRUE(scanner->cameraError());
    EXPECT_EQ(item("qrCameraErrorText")->property("text").toString(),
              tr(QString::fromLatin1(c.key)));
    if (c.failure == app::QrFrameSource::Failure::unsupported)
      screenshots(QStringLiteral("qr_scanner_no_camera"));
    // Removes the page, so the next round builds a new one with a new source and the lookup by
    // name cannot find the old one.
    router().shellNavigator()->pop();
    settle();
  }
}

TEST_F(QrPagesTest, TheDisplayPageAsksBeforeApprovingAndPollsAgainAfterARejection) {
  signInDemo();
  auto* display = open<app::QrLoginDisplayPageState>("qrLoginDisplay", "qrLoginDisplayPage");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(settle([&] { return !display->qrToken().isEmpty(); }));
  // Reads the picture back to make sure that the code on the page is the very token that is
  // polled.
  EXPECT_EQ(shownCode(), display->qrToken());
  screenshots(QStringLiteral("qr_display"));
  ASSERT_EQ(qr().loginRequest(display->qrToken(), phone("phone-1"), now()).refusal, QString());
  // The page finds the phone's request on its next poll and only then asks the user.
  tick();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  // While the question is open the page counts as busy, and it must be free again after the
  // answer.
  EXPECT_TRUE(display->busy());
  screenshots(QStringLiteral("qr_display_approval"));
  router().closeDialog();  // dismissed: rejected
  ASSERT_TRUE(settle([&] { return countRequests("/api/v3/user/qr/confirm") == 1; }));
  settle();
  EXPECT_EQ(lastParams("/api/v3/user/qr/confirm")["action"], "reject");
  EXPECT_FALSE(display->busy());
  const int polls = countRequests("/api/v3/user/qr/status");
  // The count is taken after the rejection, so exactly one more poll per tick shows that the code
  // is still offered.
  tick();
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), polls + 1)
      << "polling goes on after a rejection";
  // Another device asks; this one is approved.
  ASSERT_EQ(qr().loginRequest(display->qrToken(), phone("phone-2"), now()).refusal, QString());
  tick();
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return display->approved(); }));
  screenshots(QStringLiteral("qr_display_success"));
  const int done = countRequests("/api/v3/user/qr/status");
  // An approved code has done its work, so two more intervals must add no request.
  tick(2);
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), done) << "no polls after the approval";
}

TEST_F(QrPagesTest, TheDisplayPagesSlowPollGetsNoSecondOneAndItsCodeEndsOnTheClientsClock) {
  signInDemo();
  // Set before the page opens, since the page asks for its code on opening.
  qr().lifetimeMs = 9000;
  auto* display = open<app::QrLoginDisplayPageState>("qrLoginDisplay", "qrLoginDisplayPage");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(settle([&] { return !display->qrToken().isEmpty(); }));
  host(hub(0))->setDelayMs(1500);
  const int before = countRequests("/api/v3/user/qr/status");
  // Two intervals pass at once while the first poll waits out the 1500 ms delay, so a single
  // request is expected.
  clock->advance(app::kQrPollInterval);
  clock->advance(app::kQrPollInterval);
  QTest::qWait(1800);
  settle();
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), before + 1);
  host(hub(0))->setDelayMs(0);
  // Adds to the two intervals advanced above. Together they must reach 9000 ms, which holds as
  // long as the poll interval is at least (9000 - 3100) / 2 = 2950 ms.
  clock->advance(app::Milliseconds(3100));
  settle();
  EXPECT_TRUE(display->expired()) << "9 s of virtual time";
  const int atEnd = countRequests("/api/v3/user/qr/status");
  tick(2);
  EXPECT_EQ(countRequests("/api/v3/user/qr/status"), atEnd);
}

// A masked name is no use for signing in, so choosing it goes back to the login page with an empty
// field, while a full name is filled in.
TEST_F(QrPagesTest, RecoveryPreselectsTheFirstNameAndHandsBackOnlyAnUnmaskedOne) {
  accountsControl("add", Json{{"name", "jonathan"}, {"password", "secret1"}});
  accountsControl("add", Json{{"name", "john2024"}, {"password", "secret1"}});
  auto& areas = stack->state().accountAreas;
  // The backend will give jonathan as jo•••n, so the list holds one masked and one full name.
  areas.maskedNames = {QStringLiteral("jonathan")};
  const QString device = app::service<app::AppConfigService>().deviceId;
  // The order of this loop is the order expected in the list, which makes the masked name the one
  // selected at first.
  for (const char* name : {"jonathan", "john2024"})
    areas.accountsByDevice[device]
        << stack->state().accounts.findLogin(QString::fromLatin1(name), {})->uid;

  app::LoginPageState* login = open<app::LoginPageState>("login", "loginPage");
  ASSERT_NE(login, nullptr);
  // Text typed earlier must give way in both cases, even where the result is an empty field.
  login->setAccountText(QStringLiteral("typed"));
  // The first round keeps the preselected masked name, the second picks the full one; the button's
  // label differs accordingly.
  for (const bool choose : {false, true}) {
    SCOPED_TRACE(choose ? "john2024 chosen" : "the first name");
    ASSERT_TRUE(clickItem(item("accountRecoveryButton")));
    app::RecoverUsernamePageState* page = nullptr;
    ASSERT_TRUE(settle([&] {
      page = stateOf<app::RecoverUsernamePageState>("recoverUsernamePage");
      return page && !page->loading();
    }));
    EXPECT_EQ(page->names(),
              (QStringList{QString::fromUtf8("jo•••n"), QStringLiteral("john2024")}));
    EXPECT_EQ(page->selected(), QString::fromUtf8("jo•••n"));
    if (!choose) {
      EXPECT_EQ(page->buttonLabel(), tr("go_to_login_btn"));
      screenshots(QStringLiteral("recover_username"));
    } else {
      page->select(QStringLiteral("john2024"));
      EXPECT_EQ(page->buttonLabel(), tr("login_pre_filled_cred"));
    }
    ASSERT_TRUE(clickItem(item("recoverUsernameButton")));
    ASSERT_TRUE(
        settle([&] { return router().shellNavigator()->top()->name() == QLatin1String("login"); }));
    settle();
    EXPECT_EQ(login->accountText(), choose ? QStringLiteral("john2024") : QString());
  }
  // A refusal shows the empty message.
  areas.refusals.insert(QStringLiteral("/api/v3/users/contact/get"),
                        {QStringLiteral("over limit"), 1});
  auto* refused = open<app::RecoverUsernamePageState>("recoverUsername", "recoverUsernamePage");
  ASSERT_TRUE(settle([&] { return !refused->loading(); }));
  EXPECT_TRUE(refused->names().isEmpty());
  EXPECT_TRUE(item("recoveredEmpty")->isVisible());
  screenshots(QStringLiteral("recover_username_empty"));
}

TEST_F(QrPagesTest, DeletionAsksForTheWordAndLeavesASignedOutHome) {
  signInDemo();
  router().pushNamed(QStringLiteral("menu"));
  settle();
  // Cancelled: the event says false and nothing is sent.
  const qint64 since = lastSeq();
  app::navigate(QStringLiteral("deleteAccount"), harness->root());
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  router().closeDialog();
  settle();
  ASSERT_EQ(events(QStringLiteral("delete_acc")).size(), 1);
  EXPECT_EQ(events(QStringLiteral("delete_acc")).at(0)["value"], 0) << "truth values go as 0 and 1";
  EXPECT_EQ(requests(since).size(), 0u);

  app::navigate(QStringLiteral("deleteAccount"), harness->root());
  ASSERT_TRUE(settle([&] { return topDialog() != nullptr; }));
  QQuickItem* dialog = item("accountDeletionDialog");
  ASSERT_NE(dialog, nullptr);
  auto* word = dialog->property("deletionState").value<app::AccountDeletionDialogState*>();
  ASSERT_NE(word, nullptr);
  // One letter short, which must show the error and make the button do nothing.
  word->setTyped(QStringLiteral("DELET"));
  settle();
  EXPECT_TRUE(item("deletionError")->isVisible());
  screenshots(QStringLiteral("delete_account_mismatch"));
  ASSERT_TRUE(clickItem(item("confirm_delete_button")));
  EXPECT_NE(topDialog(), nullptr) << "a wrong word keeps the dialog";
  // Spaces around the word and small letters are accepted.
  word->setTyped(QStringLiteral("  delete "));
  settle();
  screenshots(QStringLiteral("delete_account_match"));
  ASSERT_TRUE(clickItem(item("confirm_delete_button")));
  // Recognised by its title, because another dialog can be on top before the success is told.
  ASSERT_TRUE(settle([&] {
    return topDialog() && topDialog()->pageProperties().value("title").toString() ==
                              tr("acc_deletion_success_title");
  }));
  // Checked while the success dialog is still open: the session has ended by then and does not
  // wait for the user to close it.
  EXPECT_FALSE(app::userModel().isSignedIn());
  screenshots(QStringLiteral("delete_account_success"));
  router().closeDialog(true);
  ASSERT_TRUE(settle([&] { return shellNames() == QStringList{"home"}; }))
      << shellNames().join(",").toStdString();
  // The cancelled attempt recorded an event too, so the last one is the completed deletion's.
  EXPECT_EQ(events(QStringLiteral("delete_acc")).back()["value"], 1);
}

TEST_F(QrPagesTest, AFailedDeletionClosesTheLoadingDialogAndShowsTheFailure) {
  signInDemo();
  stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/user/delete"),
                                              {QStringLiteral("busy"), 1});
  // Starts the deletion itself and skips the typed confirmation, which is not what this test is
  // about.
  app::runGuarded(app::AccountDeletion::performAccountDeletion(harness->root()));
  // Waits for a dialog with a message, since a loading dialog on top would satisfy a mere check
  // for any dialog.
  ASSERT_TRUE(settle([&] {
    return topDialog() && topDialog()->pageProperties().contains(QStringLiteral("message"));
  }));
  EXPECT_EQ(topDialog()->pageProperties().value("title").toString(),
            tr("acc_deletion_error_title"));
  EXPECT_EQ(topDialog()->pageProperties().value("message").toString(),
            tr("acc_deletion_error_msg"));
  router().closeDialog();
  settle();
  EXPECT_EQ(topDialog(), nullptr) << "no loading dialog stays behind";
  // A failed deletion leaves the account in place, so the user must stay signed in.
  EXPECT_TRUE(app::userModel().isSignedIn());
}

TEST_F(QrPagesTest, TheDeviceListOffersTheQrTilesToASignedInUser) {
  signInDemo();
  auto* list = open<app::DeviceListPageState>("unbind", "deviceListPage");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(settle([&] { return list->qrTilesShown(); }));
  screenshots(QStringLiteral("device_list_qr_tiles"));
  ASSERT_TRUE(clickItem(item("qrTile_qrLoginDisplay")));
  ASSERT_TRUE(settle([&] { return stateOf<app::QrLoginDisplayPageState>("qrLoginDisplayPage"); }));
  // The tiles follow the remote setting at the moment they are asked for; the open page needs no
  // reload to hide them.
  app::service<app::RemoteConfig>().keyMap[QStringLiteral("qr_login_status")] = QStringLiteral("0");
  EXPECT_FALSE(list->qrTilesShown());
}

TEST(QrImages, SignInCodesAreLevelLAndReadBackFromTransformedPictures) {
  const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(app::encodeQr(token, app::QrLevel::low));
  // A QR code of version v is 17 + 4v modules wide, so version 2 gives 25. In byte mode at level L
  // it holds 32 bytes, which this token fills exactly; a longer one would need a larger code.
  EXPECT_EQ(app::encodeQr(token, app::QrLevel::low)->width, 25) << "version 2 at level L";
  // More error correction leaves less room for data, so the same token no longer fits into 25
  // modules.
  EXPECT_GT(app::encodeQr(token, app::QrLevel::high)->width, 25);
  const QImage code = app::qrImage(token, 200, app::QrLevel::low);
  // Shrinking to 60 pixels leaves at most 60 / 25 = 2.4 pixels a module; enlarging again keeps the
  // size but not the sharp edges.
  QImage blurred = code.scaled(60, 60, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .scaled(200, 200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const struct {
    const char* name;
    QImage picture;
  } cases[] = {
      {"as drawn", code},
      {"scaled up", code.scaled(520, 520)},
      {"rotated", code.transformed(QTransform().rotate(90))},
      {"tilted", code.transformed(QTransform().rotate(12), Qt::SmoothTransformation)},
      {"blurred", blurred},
      {"in a camera frame", cameraPicture(token)},
  };
  // Each picture is read as an image and as a video frame, because the two have separate entry
  // points and the scanner depends on the second.
  for (const auto& c : cases) {
    EXPECT_EQ(app::decodeQrImage(c.picture), token) << c.name;
    EXPECT_EQ(app::decodeQrFrame(app::videoFrameOf(c.picture)), token) << c.name << " as a frame";
  }
  QImage blank(200, 200, QImage::Format_RGB32);
  blank.fill(Qt::white);
  // A picture without a code gives an empty optional and not an empty text, which callers could
  // take for a result.
  EXPECT_FALSE(app::decodeQrImage(blank));
}

// Reads the drawn code with an outside program, so a mistake that the application's encoder and
// decoder had in common would still be noticed.
TEST(QrImages, ZbarReadsTheCodeTheApplicationDraws) {
  const QString token = QStringLiteral("https://plenvik.test/qr?qr_token=0123456789abcdef");
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(app::qrImage(token, 200, app::QrLevel::low).save(path));
  QProcess zbar;
  // With --raw the program prints the content without naming the code type, and -q leaves out its
  // status lines, so the output can be compared directly.
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  // Also false when the program cannot be started, so the test needs zbarimg on the machine.
  ASSERT_TRUE(zbar.waitForFinished(20000)) << "zbarimg (zbar-tools) runs";
  EXPECT_EQ(zbar.exitCode(), 0);
  // The program ends its output with a line break, which is trimmed before the comparison.
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), token);
}

}  // namespace
}  // namespace accounttest

namespace accounttest {
namespace {

// The account centre's forms as their pages drive them (mounted, without a view).
class ChangeFormsTest : public QrPagesTest {
 protected:
  // Makes the two calls in the order in which the QML engine would make them for an element, so
  // the form initialises itself as on a page. The caller owns the form, and it goes away with the
  // test.
  template <typename Form>
  std::unique_ptr<Form> mounted() {
    auto form = std::make_unique<Form>();
    form->classBegin();
    form->componentComplete();
    return form;
  }
  // Reads the last code the backend issued for a contact change, as the user would from the
  // message. Empty if none was issued.
  QString lastContactCode() {
    const auto* entry =
        stack->state().accountAreas.codes.last(QStringLiteral("contact"), QString());
    return entry ? entry->code : QString();
  }
};

TEST_F(ChangeFormsTest, ASendRefusedOverLimitKeepsTheCountdownAnyOtherRefusalEndsIt) {
  signInDemo();
  auto form = mounted<app::EmailChangePageState>();
  // The spaces around the address are deliberate: the request checked at the end carries it
  // without them.
  form->setNewContact(QStringLiteral(" new@example.com "));
  form->setConfirmation(QStringLiteral("new@example.com"));
  form->setPassword(QString::fromLatin1(kDemoPassword));
  // An "over limit" keeps the full countdown, as sending again at once would be refused again;
  // after "timeout" it drops to 0 and the user may retry.
  const struct {
    const char* reason;
    int countdownAfter;
  } cases[] = {{"over limit", app::kResendCountdownSeconds}, {"timeout", 0}};
  for (const auto& c : cases) {
    stack->state().accountAreas.refusals.insert(QStringLiteral("/api/v3/users/contact/verify/send"),
                                                {QString::fromLatin1(c.reason), 1});
    // In the second round the countdown of the first still stands, and the send must go out
    // nevertheless.
    form->sendCode();
    // Read before anything is settled, so the countdown has to start within the call and not with
    // the answer.
    EXPECT_EQ(form->countdown(), app::kResendCountdownSeconds) << "the countdown starts first";
    ASSERT_TRUE(settle([&] { return !form->busy(); }));
    EXPECT_EQ(form->countdown(), c.countdownAfter) << c.reason;
    EXPECT_FALSE(form->codeSent());
    // Clears whatever dialog the refusal has opened, so the next round starts without it.
    router().closeAllDialogs();
  }
  EXPECT_EQ(lastParams("/api/v3/users/contact/verify/send")["contact"], "new@example.com");
}

TEST_F(ChangeFormsTest, APhoneLosesOnlyItsLeadingPlusAndAConfirmedAddressSignsIn) {
  signInDemo();
  auto phone = mounted<app::PhoneChangePageState>();
  // Has a second plus in the middle on purpose: +86139+0013800 must be sent as 86139+0013800,
  // which would fail if every plus were removed.
  phone->setNewContact(QStringLiteral("+86139+0013800"));
  phone->setPassword(QString::fromLatin1(kDemoPassword));
  phone->sendCode();
  ASSERT_TRUE(settle([&] { return !phone->busy(); }));
  EXPECT_EQ(lastParams("/api/v3/users/contact/verify/send")["contact"], "86139+0013800");

  auto email = mounted<app::EmailChangePageState>();
  const QString address = QStringLiteral("walker@example.com");
  email->setNewContact(address);
  // The address has to be entered twice, so both fields get the same text.
  email->setConfirmation(address);
  email->setPassword(QString::fromLatin1(kDemoPassword));
  email->sendCode();
  ASSERT_TRUE(settle([&] { return email->codeSent(); }));
  email->setCode(lastContactCode());
  email->submit();
  // Waits for the model as well as the form, because the change counts only once the signed-in
  // user carries the new address.
  ASSERT_TRUE(
      settle([&] { return !email->busy() && app::userModel().currentUser()->email == address; }));
  EXPECT_TRUE(email->newContact().isEmpty()) << "the form was reset";
  router().closeAllDialogs();
  awaitDone(app::appUserModel().signOut(app::SignOutOptions{true}));
  // Uses the new address as the account name with the old password, which proves that the backend
  // has taken it over and not just the form.
  await(app::signInWithPassword(app::userModel(), QString::fromLatin1(kDemoPassword), std::nullopt,
                                address));
  EXPECT_TRUE(app::userModel().isSignedIn()) << "the new address signs in";
}

}  // namespace
}  // namespace accounttest
