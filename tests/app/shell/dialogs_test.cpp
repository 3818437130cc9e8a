/*
 * Opens the shell's message, loading, confirmation and error dialogs the way callers do, closes
 * them the way users do, and ends with the snack bar that confirms a clipboard copy. SetUp puts
 * each test on the home page under the same theme; the test then opens a dialog, settles and finds
 * its parts by object name. How a dialog ended is read either from watch(), which listens to the
 * route entry, or from the value an awaited show call returns. The dismiss and confirm buttons
 * give true, while the close icon, escape, cancel and a loading handle's close() give an invalid
 * QVariant.
 */
#include "shell_world.h"

#include "app/core/service_locator.h"
#include "app/shell/icons.h"
#include "app/shell/route_args.h"
#include "app/shell/snack_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>

namespace {

using app::Milliseconds;

class DialogsTest : public shelltest::ShellWorld {
 protected:
  void SetUp() override {
    ShellWorld::SetUp();
    // Applied before the root loads; the title colour and error picture checks depend on which
    // theme is current.
    app::applyBrandTheme(QStringLiteral("quorvane"));
    ASSERT_NE(loadRoot(), nullptr);
    settle();
    ASSERT_EQ(router().currentPath(), "/");
  }
  // Records the result the route closes with; `closed` says whether it did.
  struct Outcome {
    bool closed = false;
    QVariant result;
  };
  // Call this before the dialog closes, since a signal sent earlier is not seen. The lambda shares
  // ownership of the outcome, so the result can still be read after the entry has gone.
  std::shared_ptr<Outcome> watch(app::RouteEntry* entry) {
    auto out = std::make_shared<Outcome>();
    QObject::connect(entry, &app::RouteEntry::closed, [out](const QVariant& r) {
      out->closed = true;
      out->result = r;
    });
    return out;
  }
  // Settles before returning, so callers can look for the dialog's items or click them at once.
  app::RouteEntry* open(const app::AppDialogOptions& o) {
    app::RouteEntry* entry = app::openAppDialog(o);
    settle();
    return entry;
  }
  // Gives an invalid colour when the item is not shown, so a comparison with a real colour fails
  // instead of dereferencing null.
  QColor colourOf(const QString& name) {
    return shown(name) ? shown(name)->property("color").value<QColor>() : QColor();
  }
  int shownCount(const QString& name) { return countBelow(harness->root(), name); }
  // Walks the item tree depth first and counts the item itself as well as its descendants. An
  // invisible item ends the walk for its whole subtree, so hidden copies are not counted.
  static int countBelow(QQuickItem* item, const QString& name) {
    if (!item->isVisible()) return 0;
    int n = item->objectName() == name ? 1 : 0;
    for (QQuickItem* c : item->childItems()) n += countBelow(c, name);
    return n;
  }
  void pressEscape() {
    QTest::keyClick(&harness->window(), Qt::Key_Escape);
    settle();
  }
};

TEST_F(DialogsTest, TheMessageDialogLaysOutItsOptions) {
  app::AppDialogOptions o =
      app::noticeDialog(QStringLiteral("Title"),
                        {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
  open(o);
  EXPECT_EQ(colourOf("appDialog"), QColor(Qt::white));
  EXPECT_EQ(colourOf("dialogMessage0"), QColor(Qt::black));
  EXPECT_EQ(textOf("dialogTitle"), "Title");
  EXPECT_EQ(colourOf("dialogTitle"), app::AppTheme::current().mainColour());
  // Dividers stand between messages only: three messages give two, the single message below gives
  // none, and two extra messages give one.
  EXPECT_EQ(shownCount("dialogDivider"), 2);
  ASSERT_NE(shown("noticeIcon"), nullptr);
  EXPECT_EQ(shown("noticeIcon")->property("text").toString(), app::iconText(0xE33C));
  EXPECT_EQ(colourOf("noticeIcon"), QColor::fromRgba(0xFFFBC02D));
  EXPECT_EQ(shown("popup_dismiss_button")->property("text").toString(), QString());
  EXPECT_EQ(shown("dialogCloseIcon"), nullptr);
  // Within the window less the outer margins; at most 400 wide on a large screen.
  EXPECT_LE(shown("appDialog")->width(), 400);
  // Together with the limit of 400 this fits only a test window up to 480 wide, as 480 - 80 = 400.
  // A wider harness window would break one of the two checks.
  EXPECT_EQ(shown("appDialog")->width(), harness->window().width() - 80);
  router().closeDialog();
  settle();

  app::AppDialogOptions single;
  single.message = QStringLiteral("only");
  single.title = QString();
  open(single);
  EXPECT_EQ(shownCount("dialogDivider"), 0);
  EXPECT_EQ(shown("dialogTitle"), nullptr);
  router().closeDialog();
  settle();

  app::AppDialogOptions extras;
  // Without a main message the extra ones move up: "first" becomes dialogMessage0, and no divider
  // is left in front of it.
  extras.message = QString();
  extras.extraMessages = {QStringLiteral("first"), QStringLiteral("second")};
  // A colour given in the options takes the place of the theme's main colour, which the first
  // dialog's title used.
  extras.titleColour = QColor(Qt::red);
  extras.title = QStringLiteral("Red");
  open(extras);
  EXPECT_EQ(textOf("dialogMessage0"), "first");
  EXPECT_EQ(textOf("dialogMessage1"), "second");
  EXPECT_EQ(shownCount("dialogDivider"), 1);
  EXPECT_EQ(colourOf("dialogTitle"), QColor(Qt::red));
}

TEST_F(DialogsTest, DialogsCloseThroughTheRootNavigatorWithTrueOrNothing) {
  router().push(QStringLiteral("/store"));
  app::AppDialogOptions o;
  o.message = QStringLiteral("m");
  auto dismissed = watch(open(o));
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  settle();
  EXPECT_TRUE(dismissed->closed);
  EXPECT_EQ(dismissed->result, QVariant(true));
  // The page under it stays.
  EXPECT_EQ(shellNames(), (QStringList{"home", "store"}));

  // The same options object is changed step by step, so each later dialog keeps the settings made
  // before it.
  o.showCloseIcon = true;
  auto closedByIcon = watch(open(o));
  ASSERT_TRUE(clickShown("dialogCloseIcon"));
  settle();
  EXPECT_TRUE(closedByIcon->closed);
  EXPECT_FALSE(closedByIcon->result.isValid());

  auto byEscape = watch(open(o));
  pressEscape();
  EXPECT_TRUE(byEscape->closed);
  EXPECT_FALSE(byEscape->result.isValid());

  // Without its button and close icon only the caller closes it, or a tap outside when allowed.
  o.showCloseIcon = false;
  o.hideDismiss = true;
  o.barrierDismissible = false;
  // With the button, the icon and the barrier all switched off, a tap on the barrier leaves the
  // dialog open until closeDialog() is called.
  auto held = watch(open(o));
  EXPECT_EQ(shown("popup_dismiss_button"), nullptr);
  ASSERT_TRUE(clickShown("dialogBarrier"));
  EXPECT_FALSE(held->closed);
  router().closeDialog();
  settle();
  EXPECT_TRUE(held->closed);
  o.barrierDismissible = true;
  auto outside = watch(open(o));
  // The point lies in the window's corner, outside the dialog, which keeps a margin on every side.
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  settle();
  EXPECT_TRUE(outside->closed);
  EXPECT_EQ(shellNames(), (QStringList{"home", "store"}));
  EXPECT_EQ(dialogCount(), 0);
}

TEST_F(DialogsTest, AllDialogsCloseDownToTheFirstPage) {
  router().push(QStringLiteral("/store"));
  app::AppDialogOptions o;
  o.message = QStringLiteral("m");
  auto first = watch(open(o));
  auto second = watch(open(o));
  // Dialogs are on the root navigator and pages on the shell's own. Closing them stops at a root
  // depth of 1, so home and store stay where they are.
  router().closeAllDialogs();
  settle();
  EXPECT_TRUE(first->closed && second->closed);
  EXPECT_EQ(dialogCount(), 0);
  EXPECT_EQ(shellNames(), (QStringList{"home", "store"}));
  EXPECT_EQ(rootNav().depth(), 1);
}

TEST_F(DialogsTest, TheCheckBoxRowNeedsItsThreeOptions) {
  app::AppDialogOptions o;
  o.message = QStringLiteral("m");
  o.checkboxValue = false;
  o.checkboxLabel = QStringLiteral("Do not show again");
  // Value and label are set but there is no callback, so the row is left out.
  open(o);
  EXPECT_EQ(shown("dialogCheckboxRow"), nullptr);
  router().closeDialog();
  settle();
  QList<bool> changes;
  o.onCheckboxChanged = [&changes](bool v) { changes << v; };
  o.showCloseIcon = true;
  open(o);
  ASSERT_NE(shown("dialogCheckboxRow"), nullptr);
  ASSERT_TRUE(clickShown("dialogCheckbox"));
  ASSERT_TRUE(clickShown("dialogCheckbox"));
  // The box starts at false, so two taps report true and then false; neither tap closes the
  // dialog.
  EXPECT_EQ(changes, (QList<bool>{true, false}));
  EXPECT_EQ(dialogCount(), 1);
}

TEST_F(DialogsTest, TheLoadingDialogIsShownOnceAndClosedByItsHandle) {
  app::LoadingDialog neverShown;
  // Closing a handle before it is shown spends it: the later show() opens nothing and completes at
  // once with an invalid result.
  neverShown.close();
  // The optional tells "still waiting" from "finished with an invalid QVariant", which a plain
  // QVariant could not do.
  std::optional<QVariant> result;
  auto show = [&](app::LoadingDialog& h) -> QCoro::Task<> {
    // The arguments are named locals, so they live in the coroutine frame until show() has
    // completed.
    const QPointer<QObject> noContext;
    const QString message = QStringLiteral("Working");
    result = co_await h.show(noContext, message);
  };
  show(neverShown);
  settle();
  ASSERT_TRUE(result.has_value()) << "completes at once";
  EXPECT_FALSE(result->isValid());
  EXPECT_EQ(dialogCount(), 0);
  EXPECT_TRUE(neverShown.isClosed());
  neverShown.close();  // harmless

  app::LoadingDialog handle;
  result.reset();
  show(handle);
  // A second show() on a handle that is already up must not stack another dialog, so the count
  // stays at 1.
  auto again = [&]() -> QCoro::Task<> { co_await handle.show(); };
  again();
  settle();
  EXPECT_EQ(dialogCount(), 1);
  EXPECT_TRUE(handle.isShown());
  // Transparent with a white message under a progress ring.
  EXPECT_EQ(colourOf("loadingDialog"), QColor(Qt::transparent));
  EXPECT_EQ(colourOf("dialogMessage0"), QColor(Qt::white));
  EXPECT_EQ(textOf("dialogMessage0"), "Working");
  EXPECT_NE(shown("loadingIndicator"), nullptr);
  EXPECT_EQ(shown("popup_dismiss_button"), nullptr);
  // Neither escape nor a tap outside closes it.
  pressEscape();
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  settle();
  EXPECT_EQ(dialogCount(), 1);
  handle.close();
  settle();
  EXPECT_EQ(dialogCount(), 0);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->isValid());
  EXPECT_TRUE(handle.isClosed());
  EXPECT_TRUE(handle.isReleased());
  handle.close();
}

TEST_F(DialogsTest, ALoadingDialogClosedWhileCoveredClosesWhenItIsOnTopAgain) {
  app::LoadingDialog handle;
  auto show = [&]() -> QCoro::Task<> { co_await handle.show(); };
  show();
  settle();
  app::AppDialogOptions o;
  o.message = QStringLiteral("on top");
  open(o);
  // The handle's dialog is not the top one, so close() must neither take away the dialog above it
  // nor drop the request. Even after a second both are still there; dismissing the top one then
  // brings the count from 2 to 0.
  handle.close();
  settle(Milliseconds(1000));
  EXPECT_EQ(dialogCount(), 2) << "the loading dialog waits under the other one";
  EXPECT_FALSE(handle.isClosed());
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  settle();
  EXPECT_EQ(dialogCount(), 0);
  EXPECT_TRUE(handle.isClosed());
}

TEST_F(DialogsTest, ALoadingDialogWithAButtonCanBeClosedByTheUser) {
  app::LoadingDialog handle;
  std::optional<QVariant> result;
  auto show = [&]() -> QCoro::Task<> {
    const QPointer<QObject> noContext;
    const QString cancelText = QStringLiteral("Stop");
    // There is no message here; the third argument is the button's text, and giving it is what
    // makes the button appear.
    result = co_await handle.show(noContext, std::nullopt, cancelText);
  };
  show();
  settle();
  ASSERT_NE(shown("popup_dismiss_button"), nullptr);
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, QVariant(true));
  // The user's tap also marks the handle as closed, not only a call to its close().
  EXPECT_TRUE(handle.isClosed());
}

TEST_F(DialogsTest, TheConfirmationListAsksBeforeItCloses) {
  bool allow = false;
  int asked = 0;
  app::ConfirmListOptions o;
  o.title = QStringLiteral("Delete?");
  o.items << app::ConfirmTextItem{QStringLiteral("It cannot be undone."), 16, true, true,
                                  Qt::black};
  // The check runs at each tap on confirm: false keeps the dialog open, true lets it close with
  // true. Both variables are captured by reference so that the test can change the answer between
  // two taps.
  o.onConfirm = [&] {
    ++asked;
    return allow;
  };
  o.confirmColour = QColor::fromRgba(0xFFF44336);
  o.showCancel = true;
  std::optional<QVariant> result;
  // Captures the options by reference, so changes made to them between rounds apply at the next
  // show().
  auto show = [&]() -> QCoro::Task<> { result = co_await app::showConfirmList(o); };
  show();
  settle();
  EXPECT_EQ(textOf("confirmTitle"), "Delete?");
  ASSERT_TRUE(clickShown("confirm_delete_button"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dialogCount(), 1) << "stays while the check says no";
  allow = true;
  ASSERT_TRUE(clickShown("confirm_delete_button"));
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, QVariant(true));

  result.reset();
  show();
  settle();
  ASSERT_TRUE(clickShown("confirm_cancel_button"));
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->isValid());

  o.showCancel = false;
  // With no check set, confirm closes the dialog straight away.
  o.onConfirm = {};
  show();
  settle();
  EXPECT_EQ(shown("confirm_cancel_button"), nullptr);
  ASSERT_TRUE(clickShown("confirm_delete_button"));
  settle();
  // The result was not reset for this round and still held the invalid value from the cancelled
  // one, so true can only come from this tap.
  EXPECT_EQ(*result, QVariant(true));
}

TEST_F(DialogsTest, ErrorDialogsCarryTheThemesErrorImage) {
  open(app::errorDialog(QStringLiteral("Failed"), QStringLiteral("Try again")));
  EXPECT_EQ(colourOf("dialogTitle"), QColor::fromRgba(0xFFF44336));
  ASSERT_NE(shown("resolvedAssetTinted"), nullptr)
      << "the Quorvane theme has its own error picture, tinted red";
  EXPECT_EQ(shown("errorBadgeIcon"), nullptr);
  harness->savePng("app.shell", "error-dialog-quorvane");
  router().closeDialog();
  settle();
  // The first dialog is closed before the theme changes, so the second one is built wholly under
  // the new theme. There the badge icon is shown, which was absent under the first.
  app::applyBrandTheme(QStringLiteral("tivara"));
  open(app::errorDialog(QStringLiteral("Failed"), QStringLiteral("Try again")));
  ASSERT_NE(shown("errorBadgeIcon"), nullptr);
  EXPECT_EQ(shown("errorBadgeIcon")->width(), 60);
  harness->savePng("app.shell", "error-dialog-tivara");
}

}  // namespace

namespace {

// A screen state whose mount the test controls.
class Screen : public app::ScreenState {
 public:
  // Lets a case pass a context whose object still exists but whose screen is no longer mounted, so
  // a null check alone would not be enough to hold back the snack bar.
  void unmount() { dispose(); }
};

TEST_F(DialogsTest, CopyToClipboardConfirmsWithTheLabelForFourSeconds) {
  struct Case {
    QString text, label;
    bool mounted;
    // Only empty or not empty matters; the word itself is never compared with the text on screen.
    const char* snack;  // empty: no snack bar
  };
  const Case cases[] = {
      {"ABC-123", "the code", true, "shown"},  // the label, not the copied text, in the message
      {"https://example.com/x", "", true, "shown"},
      {"secret", "shown", false, ""},  // the screen is gone: copied, nothing shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    Screen screen;
    // No QML engine builds this screen, so the completion call that an engine would make is made
    // by hand. It has to come before unmount().
    screen.componentComplete();
    if (!c.mounted) screen.unmount();
    app::LocaleModel::Lookup lookup;
    // The label fills the text parameter of the translated message, so the expected string for
    // "ABC-123" contains "the code" and not the copied text.
    lookup.params = {{QStringLiteral("text"), c.label}};
    const QString expected = QString::fromLatin1(c.snack).isEmpty()
                                 ? QString()
                                 : app::service<app::LocaleModel>().translate(
                                       QStringLiteral("clipboard_copied"), lookup);
    auto task = app::copyToClipboard(QPointer<QObject>(&screen), c.text, c.label);
    settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.text);
    EXPECT_EQ(app::service<app::SnackBar>().text(), expected);
    harness->capture();
    EXPECT_EQ(textOf("snackBarText"), expected);
    // The two waits close in on the limit: the text is still there at 3999 ms and gone at 3999 + 1
    // = 4000 ms. This works only if the settle() right after the copy uses up none of that time.
    settle(Milliseconds(3999));
    EXPECT_EQ(app::service<app::SnackBar>().text(), expected);
    settle(Milliseconds(1));
    EXPECT_EQ(app::service<app::SnackBar>().text(), "") << "gone after 4 s";
  }
}

}  // namespace
