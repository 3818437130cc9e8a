// The region test's dialogs on the shell: the progress dialog with its cancel control and the
// two-button stand-in of the plan prompts, loaded offscreen.

#include "../shell/shell_world.h"

#include "app/connection/node_state_service.h"
#include "app/core/service_locator.h"

namespace {

class RegionTestUiTest : public shelltest::ShellWorld {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the test can take a loaded root
  // for granted.
  void SetUp() override {
    ShellWorld::SetUp();
    app::applyBrandTheme(QStringLiteral("quorvane"));
    ASSERT_NE(loadRoot(), nullptr);
    settle();
  }
};

TEST_F(RegionTestUiTest, TheProgressDialogCancelsAndThePromptLeadsToTheStore) {
  auto ui = app::makeShellRegionTestUi();
  auto progress = ui->makeProgress();
  // Empty until the dialog answers, which tells "no answer yet" apart from an answer of false.
  std::optional<QVariant> cancelled;
  const QString label = QStringLiteral("Finding the best server"),
                cancel = QStringLiteral("Cancel");
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that lives on while the dialog waits.
  auto show = [&]() -> QCoro::Task<> {
    cancelled = co_await progress->show(&context, label, cancel);
  };
  // The task is not awaited: the call returns with the dialog still open, and the answer is
  // written during a later settle().
  show();
  settle();
  EXPECT_EQ(dialogCount(), 1);
  EXPECT_EQ(textOf("dialogMessage0"), label);
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  settle();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, QVariant(true)) << "the cancel control answers true";

  std::optional<QVariant> answer;
  auto prompt = [&]() -> QCoro::Task<> {
    // Kept in the coroutine's frame, so it lasts through the wait for the answer.
    const QString type = QStringLiteral("regular");
    answer = co_await ui->planPrompt(&context, true, type);
  };
  prompt();
  settle();
  const app::LocaleModel& locale = app::service<app::LocaleModel>();
  EXPECT_EQ(textOf("dialogTitle"),
            locale.translate(QStringLiteral("svip_location_not_allowed_title")));
  ASSERT_TRUE(clickShown("popup_dismiss_button"));
  settle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, QVariant(true));
  app::openPlanUpgradeTarget(*ui, &context, *answer,
                             QVariantMap{{QStringLiteral("type"), QStringLiteral("vip")}});
  settle();
  // Cuts the query off, so the check holds whatever parameters the store page gets.
  EXPECT_EQ(router().currentPath().section(QLatin1Char('?'), 0, 0), "/store");

  // The share-and-earn button answers "share", which opens the share page.
  answer.reset();
  // The answer was emptied first, so has_value() below proves that this second prompt was
  // answered.
  prompt();
  settle();
  ASSERT_TRUE(clickShown("shareAndEarnButton"));
  settle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, QVariant(QStringLiteral("share")));
  app::openPlanUpgradeTarget(*ui, &context, *answer, QVariantMap{});
  settle();
  EXPECT_EQ(router().currentPath(), "/share");
}

}  // namespace
