// The store-credit views against the development backend: the redeem-code form (the trimmed
// code sent once, the checks before sending, the refusals' texts, the account prompt, the
// clipboard's shared link filling the field only with a code and a sharer, a refresh failure
// after a used card shown as a passing notice), the card tile's dates and chips, the gift-code
// card's values, and the form and tiles in the three themes.

#include "user_world.h"

#include "app/account_centre/account_prompts.h"
#include "app/account_centre/store_credit_views.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/plans/plan_catalogue.h"
#include "app/shell/shell.h"
#include "app/shell/snack_bar.h"
#include "app/shell/theme.h"

#include "qml_harness.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Drives the store-credit form, tiles and gift-code values against the test backend and checks
// what reaches the server and what reaches the screen. Most tests sign in, note the last request
// number, act on a form, and then poll with until() because replies and dialogs arrive through the
// event loop. Requests are counted from the noted number, while dialogs are read from the
// navigator's entries. The clipboard, launch parameters and theme are shared by the whole process,
// so they are reset around the tests that change them.
extern void qml_register_types_Plenvik_AccountCentre();

namespace {

using usertest::UserWorld;

// An item by object name in the visual tree (a Repeater's delegates are not QObject children).
QQuickItem* below(QQuickItem* item, const QString& name) {
  // A null item ends the search, so a root that failed to load can be passed straight in.
  if (!item) return nullptr;
  // The item itself is tested before its children, depth first, so when several items share a name
  // the first in child order is returned.
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = below(child, name)) return found;
  return nullptr;
}

// Expected texts go through the same LocaleModel as the views, so the comparisons do not depend on
// the wording of the translations.
QString tr(const char* key) {
  return app::service<app::LocaleModel>().translate(QString::fromLatin1(key));
}

class StoreCreditViewsTest : public UserWorld {
 protected:
  void SetUp() override {
    UserWorld::SetUp();
    app::registerPlans(app::ServiceLocator::instance());
    QGuiApplication::clipboard()->clear();
  }
  // The clipboard belongs to the application and not to the fixture, so a code left on it could
  // fill the field of a form in a later test.
  void TearDown() override {
    QGuiApplication::clipboard()->clear();
    app::service<app::AppConfigService>().launchParameters.clear();
    UserWorld::TearDown();
  }
  // Follows the order QML uses: properties first, then componentComplete(). The initial code must
  // be in place by then, since it takes precedence over a code from the clipboard.
  std::unique_ptr<app::RedeemCodeFormState> form(const QString& initial = {}) {
    auto state = std::make_unique<app::RedeemCodeFormState>();
    state->setView(&view);
    state->setInitialCode(initial);
    state->componentComplete();
    return state;
  }
  // Keeps only redemption calls made after the given request number; the default of 0 takes them
  // from the start. A request without a path counts as an empty path and is skipped.
  Json redeemRequests(qint64 since = 0) {
    Json out = Json::array();
    for (const Json& r : requests(since))
      if (backendtest::q(r.value("path", Json(""))) == "/api/v3/store_credit/redeem")
        out.push_back(r);
    return out;
  }
  // Looks at the topmost dialog only and gives an empty string when there is none, which lets
  // until() poll it before the dialog has appeared.
  QString dialogText(const char* key) {
    app::RouteEntry* top = topDialog();
    return top ? top->viewProperties().value(QString::fromLatin1(key)).toString() : QString();
  }
  // The message dialogs on screen (a loading dialog without its view stays in the navigator).
  int messageDialogs() {
    // Walks the whole root navigator, unlike dialogText(), so a second message hidden under the
    // top one is counted too. Having a "title" property is what marks a message dialog.
    int n = 0;
    for (app::RouteEntry* e : app::service<app::AppRouter>().rootNavigator()->entries())
      if (e->isDialog() && e->viewProperties().contains("title")) ++n;
    return n;
  }
  bool closeTopDialog(const QVariant& result = true) {
    return app::service<app::AppRouter>().closeDialog(result);
  }
  // Forms keep a pointer to this object. As a fixture member it outlives every form made inside a
  // test body.
  QObject view;
};

TEST_F(StoreCreditViewsTest, TheTrimmedCodeIsSentOnceAndTheFieldClearsAfterTheSuccess) {
  signedIn();
  auto state = form();
  state->setCode(QStringLiteral("  SCWELCOME003 "));
  // Taken after signing in, so the sign-in's own requests stay out of the counts below.
  const qint64 seq = lastSeq();
  state->redeem();
  EXPECT_TRUE(state->busy());
  // The form is already busy when the first redeem() returns, so this second call falls within the
  // same redemption and must be dropped.
  state->redeem();
  ASSERT_TRUE(until([&] { return dialogText("title") == tr("redeem_success"); }));
  EXPECT_FALSE(state->busy());
  const Json sent = redeemRequests(seq);
  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_EQ(sent.size(), 1u) << "a second press while busy sends nothing";
  EXPECT_EQ(sent[0]["params"]["cardno"], "SCWELCOME003");
  EXPECT_EQ(state->code(), QStringLiteral("  SCWELCOME003 ")) << "kept until the dialog closes";
  int statusAsks = 0;
  for (const Json& r : requests(seq))
    if (backendtest::q(r.value("path", Json(""))) == "/api/v3/user/get") ++statusAsks;
  EXPECT_EQ(statusAsks, 1) << "the status is refreshed after the redemption";
  ASSERT_TRUE(closeTopDialog());
  // The field is cleared through the event loop after the dialog closes, hence the wait instead of
  // a direct check.
  ASSERT_TRUE(until([&] { return state->code().isEmpty(); }));

  // The same card again: the server's reason as sent.
  state->setCode(QStringLiteral("SCWELCOME003"));
  // The backend remembers the card redeemed above, so this request does go out and comes back
  // refused.
  state->redeem();
  ASSERT_TRUE(until([&] { return dialogText("title") == tr("redeem_failed"); }));
  EXPECT_EQ(dialogText("message"), "already used");
  EXPECT_EQ(state->code(), QStringLiteral("SCWELCOME003")) << "a failure keeps the code";
}

TEST_F(StoreCreditViewsTest, ChecksBeforeSendingAndTheRefusalsTexts) {
  signedIn();
  struct Case {
    const char* typed;
    const char* message;
    bool sent;
  };
  // Blank input is judged after trimming, so "   " gives the same message as "". A forbidden
  // character such as # or ; stops the code locally. The last two rows pass the local checks and
  // are refused by the server.
  const Case cases[] = {
      {"AB#12", "invalid_character", false},           {" AB;12", "invalid_character", false},
      {"", "redemption_code_required", false},         {"   ", "redemption_code_required", false},
      {"NOSUCHCARD", "redemption_code_invalid", true}, {"scexpired004", "invalid card", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto state = form();
    state->setCode(QString::fromLatin1(c.typed));
    const qint64 seq = lastSeq();
    state->redeem();
    ASSERT_TRUE(until([&] { return dialogText("title") == tr("redeem_failed"); }));
    const QString key = QString::fromLatin1(c.message);
    // Both message keys and the server's own words, such as "invalid card", go through
    // translate(), so one comparison serves every row.
    EXPECT_EQ(dialogText("message"), app::service<app::LocaleModel>().translate(key));
    EXPECT_EQ(redeemRequests(seq).size(), c.sent ? 1u : 0u);
    EXPECT_FALSE(state->busy());
    ASSERT_TRUE(closeTopDialog());
    // Every row produces the same dialog title. Without waiting for this dialog to go, the next
    // row's until() could succeed on the old one.
    ASSERT_TRUE(until([&] { return messageDialogs() == 0; }));
  }
}

TEST_F(StoreCreditViewsTest, SignedOutTheAccountPromptAndNoRequest) {
  // Sets up the users without signing in. The code is the one that redeems successfully when
  // signed in, so the missing account is the only thing that can stop it.
  users();
  auto state = form();
  state->setCode(QStringLiteral("SCWELCOME003"));
  const qint64 seq = lastSeq();
  state->redeem();
  ASSERT_TRUE(until([] { return app::accountPromptOpen(); }));
  EXPECT_EQ(redeemRequests(seq).size(), 0u);
  EXPECT_FALSE(state->busy());
}

TEST_F(StoreCreditViewsTest, AStoreCreditLinkOnTheClipboardOnlyFillsTheField) {
  signedIn();
  struct Case {
    const char* clipboard;
    const char* initial;
    const char* field;
  };
  // Both sc and u must be present and non-empty: "sc=AB12&u=7" fills in AB12, while "sc=AB12&u="
  // fills in nothing. A bare query works as well as a full address, and a code given to the form
  // beforehand wins over the clipboard.
  const Case cases[] = {
      {"https://x.test/gift?sc=AB12&u=7", "", "AB12"},
      {"sc=AB12&u=7", "", "AB12"},
      {"sc=AB12", "", ""},
      {"sc=AB12&u=", "", ""},
      {"u=7", "", ""},
      {"a note without a link", "", ""},
      {"sc=AB12&u=7", "GIVEN", "GIVEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clipboard);
    app::service<app::AppConfigService>().launchParameters.clear();
    // The clipboard is filled before the form is made, because the form looks at it on its own,
    // without a call from the test.
    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.clipboard));
    const qint64 seq = lastSeq();
    auto state = form(QString::fromLatin1(c.initial));
    // The condition is never true, so this just runs the event loop for the full time. Rows that
    // expect an empty field have no event to wait for.
    until([] { return false; }, 300);
    EXPECT_EQ(state->code(), QString::fromLatin1(c.field));
    EXPECT_EQ(redeemRequests(seq).size(), 0u) << "the clipboard never redeems";
  }
}

// A catalogue whose redemption used the card but whose status refresh failed afterwards.
class RefreshFailingStore : public app::PlanCatalogue {
 public:
  // Finishes without suspending or contacting the backend. The outcome is done and the error sits
  // beside it in refreshError, so the caller has to treat the redemption as successful and report
  // the refresh separately.
  QCoro::Task<app::RewardOutcome> redeemStoreCredit(QString code) override {
    codes << code;
    app::RewardOutcome out;
    out.outcome = app::RewardOutcome::Outcome::done;
    out.data = Json{{"status", "ok"}};
    out.refreshError = std::make_exception_ptr(app::UserCallError(QStringLiteral("status down")));
    co_return out;
  }
  // The codes in the order they were received, which shows both what was passed and how many
  // times.
  QStringList codes;
};

TEST_F(StoreCreditViewsTest, ARefreshFailureAfterAUsedCardIsOnlyAPassingNotice) {
  signedIn();
  auto store = std::make_shared<RefreshFailingStore>();
  // The existing store is dropped and the replacement registered under the StoreModel type before
  // the form is created, so the form redeems through the replacement. The test keeps its own
  // shared pointer to read the recorded codes.
  app::ServiceLocator::instance().forget<app::StoreModel>();
  app::ServiceLocator::instance().registerSingleton<app::StoreModel>(store);
  auto state = form();
  state->setCode(QStringLiteral("SC1"));
  state->redeem();
  ASSERT_TRUE(until([&] { return topDialog() != nullptr; }));
  EXPECT_EQ(dialogText("title"), tr("redeem_success"));
  EXPECT_EQ(messageDialogs(), 1) << "no failure dialog beside the success";
  // The text of the refresh error appears in the snack bar unchanged, while the dialog still
  // reports success.
  EXPECT_EQ(app::service<app::SnackBar>().text(), "status down");
  EXPECT_EQ(store->codes, QStringList{"SC1"});
  app::service<app::SnackBar>().hide();
}

// Builds a credit with a fixed number and plan name, so rows differ only in state and dates. An
// empty optional means the card has no such date.
app::StoreCredit credit(const char* state, std::optional<QDateTime> redeemed,
                        std::optional<QDateTime> expires) {
  app::StoreCredit c;
  c.number = QStringLiteral("SCABCDEFGH");
  c.planName = Json{{"en", "VIP 30 days"}, {"cn", "VIP 30 天"}};
  c.state = QString::fromLatin1(state);
  c.redeemTime = redeemed;
  c.expirationDate = expires;
  return c;
}

TEST_F(StoreCreditViewsTest, TileDatesAndChips) {
  users();
  const QDateTime may = QDateTime(QDate(2026, 5, 3), QTime(12, 0));
  const QDateTime june = QDateTime(QDate(2026, 6, 30), QTime(12, 0));
  struct Case {
    app::StoreCredit credit;
    QString dateLine, chip;
    bool unused;
  };
  // The state picks the date: a used card shows when it was redeemed, the others when they expire.
  // A missing date leaves the line empty and does not fall back to the other one, as in the used
  // row that has only June. An unknown state such as "frozen" is shown as its own chip text, and
  // only "enable" counts as unused.
  const Case cases[] = {
      {credit("used", may, june), "Redeemed 2026-05-03", tr("store_credit_used_label"), false},
      {credit("enable", may, june), "Expires 2026-06-30", tr("store_credit_unused_label"), true},
      {credit("enable", may, std::nullopt), "", tr("store_credit_unused_label"), true},
      {credit("used", std::nullopt, june), "", tr("store_credit_used_label"), false},
      {credit("disable", may, june), "Expires 2026-06-30", tr("store_credit_disable_label"), false},
      {credit("frozen", may, june), "Expires 2026-06-30", "frozen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit.state.toStdString());
    const app::StoreCreditTileTexts t = app::storeCreditTileTexts(c.credit);
    EXPECT_EQ(t.number, "SCABCDEFGH");
    EXPECT_EQ(t.planName, "VIP 30 days");
    EXPECT_EQ(t.dateLine, c.dateLine);
    EXPECT_EQ(t.chip, c.chip);
    EXPECT_EQ(t.unused, c.unused);
  }

  // Activating a tile opens the card's gift-code page.
  app::StoreCreditTileState tile;
  // Row 1 is the enabled card. The credit and view are set before componentComplete(), as QML
  // would do, and open() comes last.
  tile.setCredit(QVariant::fromValue(cases[1].credit));
  tile.setView(&rootContext);
  tile.componentComplete();
  tile.open();
  // The page is pushed on the shell's navigator, not the root one where the message dialogs are
  // counted.
  app::RouteEntry* top = app::service<app::AppRouter>().shellNavigator()->top();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->name(), "giftCode");
  EXPECT_EQ(top->pageProperties().value("card").value<app::StoreCredit>().number, "SCABCDEFGH");
}

TEST_F(StoreCreditViewsTest, GiftCodeCardValues) {
  signedIn();
  // The user and uid are dereferenced unchecked, which relies on signedIn() having run first.
  const QString uid = *app::appUserModel().user()->uid;
  // A reference to the live map, so the removal at the end of the test affects the very next call.
  auto& keys = app::service<app::RemoteConfig>().keyMap;
  keys.insert("store_credit_link", "https://x.test/gift");
  keys.insert("store_credit_poster_link", "https://x.test/poster");
  struct Case {
    QString code;
    std::optional<QString> link, state;
    QString linkText, posterLink, label;
    bool labelShown, alternative;
  };
  // The configured link followed by the code and the signed-in user's uid, the same sc and u pair
  // that the form looks for on the clipboard.
  const QString share = "https://x.test/gift?sc=SC1&u=" + uid;
  // A link given by the caller replaces the built one. With no code and no link the poster falls
  // back to the configured poster address, but an empty string counts as a given link, so that
  // row's poster link stays empty. An empty code also selects the alternative caption.
  const Case cases[] = {
      {"SC1", std::nullopt, "enable", share, share, "", false, false},
      {"SC1", std::nullopt, "used", share, share, tr("store_credit_used_label"), true, false},
      {"SC1", QString("https://given.test/x"), std::nullopt, "https://given.test/x",
       "https://given.test/x", "", false, false},
      {"", std::nullopt, std::nullopt, "", "https://x.test/poster", "", false, true},
      {"", QString(""), std::nullopt, "", "", "", false, true},
      // A state without a label of its own shows none.
      {"SC1", std::nullopt, "frozen", share, share, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.code + "/" + c.state.value_or("-")).toStdString());
    const app::GiftCodeCardValues v = app::giftCodeCardValues(c.code, c.link, c.state);
    EXPECT_EQ(v.linkText, c.linkText);
    EXPECT_EQ(v.posterLink, c.posterLink);
    EXPECT_EQ(v.stateLabel, c.label);
    EXPECT_EQ(v.stateLabelShown, c.labelShown);
    EXPECT_EQ(v.alternativeCaption, c.alternative);
  }
  keys.remove("store_credit_link");
  EXPECT_TRUE(app::giftCodeCardValues("SC1", std::nullopt, std::nullopt).alternativeCaption)
      << "without a configured share link the QR caption is the alternative one";
}

TEST_F(StoreCreditViewsTest, TheFormAndTilesInTheThreeThemes) {
  // QML type registration lasts for the whole process, so the static flag keeps a repeated run of
  // this test from doing it again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    qml_register_types_Plenvik_AccountCentre();
    app::registerShell(app::ServiceLocator::instance());
  }
  signedIn();
  // The directory is deleted when this object goes out of scope, so it has to live until the last
  // theme has loaded the file.
  QTemporaryDir dir;
  const QString file = dir.filePath("StoreCreditTab.qml");
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  // The credits list is filled in by the harness at load time. Each delegate gets an object name
  // from its index, tile_0 to tile_2, which the look-ups below depend on.
  out.write(R"(import QtQuick
import Plenvik.Shell
import Plenvik.AccountCentre
Rectangle {
    property var credits: []
    color: Theme.backgroundColour
    Column {
        width: parent.width
        spacing: 12
        RedeemCodeForm { objectName: "form"; width: parent.width; height: implicitHeight; initialCode: "SCWELCOME003" }
        Repeater {
            model: credits
            delegate: StoreCreditCardTile {
                required property var modelData
                required property int index
                objectName: "tile_" + index
                x: 16
                width: parent.width - 32
                credit: modelData
            }
        }
    }
}
)");
  // Closing flushes the text to disk; the harness reads the file by its address and would
  // otherwise risk finding it incomplete.
  out.close();
  const QDateTime may = QDateTime(QDate(2026, 5, 3), QTime(12, 0));
  const QDateTime june = QDateTime(QDate(2026, 6, 30), QTime(12, 0));
  // The order matters: the enabled card comes first so that the first chip found carries the
  // unused label, and tile_1 is the used card.
  const QVariantList credits{QVariant::fromValue(credit("enable", std::nullopt, june)),
                             QVariant::fromValue(credit("used", may, june)),
                             QVariant::fromValue(credit("disable", std::nullopt, june))};
  for (const char* brand : {"quorvane", "tivara", "plenvik"}) {
    SCOPED_TRACE(brand);
    // The theme is set before loading, and each theme gets a fresh harness, so warnings and items
    // from one do not carry over to the next.
    app::applyBrandTheme(QString::fromLatin1(brand));
    testsupport::QmlHarness harness;
    ASSERT_NE(harness.load(QUrl::fromLocalFile(file), {{"credits", credits}}), nullptr)
        << harness.warningText().toStdString();
    // Gives the loaded scene a moment of event processing before it is searched and captured.
    until([] { return false; }, 200);
    QQuickItem* chip = below(harness.root(), "storeCreditChip");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->property("text").toString(), tr("store_credit_unused_label"));
    QQuickItem* focused = below(harness.root(), "tile_1");
    ASSERT_NE(focused, nullptr);
    // Focus is set before the picture is saved, so the image includes one tile in its focused
    // state.
    focused->forceActiveFocus();
    harness.savePng("app.account_centre", QStringLiteral("store_credit_tab_") + brand);
    EXPECT_TRUE(harness.warnings().isEmpty()) << harness.warningText().toStdString();
  }
  // The theme outlasts the test, so the first brand is put back for whatever runs next.
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

}  // namespace
