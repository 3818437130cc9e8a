// The reason field's limit of 500 code points, cut between user-perceived characters, and the
// reason form in the QML harness: its count, its focus report and its buttons.

#include "app/chat/wendle_core/chat_input_limit.h"
#include "app/chat/wendle_core/chat_texts.h"

#include "qml_harness.h"
#include "reason_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using app::ChatInputValue;

// Builds an edit value with a collapsed selection: base and extent are the same. A negative cursor
// puts it after the last character. Positions count UTF-16 units as QString does, so after an
// emoji the caret is two further on, not one.
ChatInputValue typed(const QString& text, int cursor = -1,
                     std::optional<std::pair<int, int>> composing = std::nullopt) {
  ChatInputValue v;
  v.text = text;
  v.selectionBase = v.selectionExtent = cursor < 0 ? static_cast<int>(text.size()) : cursor;
  v.composing = composing;
  return v;
}

TEST(ChatInputLimit, KeepsWholeCharactersWithinFiveHundredCodePoints) {
  // 499 letters leave room for exactly one more code point, so each character appended to them
  // falls on the limit itself.
  const QString letters499(499, QLatin1Char('a'));
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two units
  const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // two code points
  // Three emoji held together by two joiners: five code points, which would bring the text to 504.
  // A cut at 500 would keep the first face alone, so the whole group has to go.
  const QString family =
      QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  struct Case {
    const char* name;
    QString text;
    QString kept;
  };
  const Case cases[] = {
      {"600 letters keep 500", QString(600, 'b'), QString(500, 'b')},
      {"499 letters and an emoji stay", letters499 + emoji, letters499 + emoji},
      {"a letter after them is left out", letters499 + emoji + "c", letters499 + emoji},
      {"a flag is left out whole", letters499 + flag, letters499},
      {"a joined family is left out whole", letters499 + family, letters499},
  };
  for (const Case& c : cases) {
    // The caret at 3 and the composing range 0 to 2 are there so that a cut has something to
    // reset. Left at the end and empty, they would make the checks below pass even if the limit
    // did not touch them.
    const ChatInputValue out = app::limitChatInput(typed(QString()), typed(c.text, 3, {{0, 2}}));
    EXPECT_EQ(out.text, c.kept) << c.name;
    // The second case is not cut and skips these checks. In the third the caret ends at 501, since
    // the 500 kept code points take 501 units: 499 letters and two for the emoji.
    if (out.text != c.text) {
      EXPECT_EQ(out.selectionBase, out.text.size()) << c.name;
      EXPECT_EQ(out.selectionExtent, out.text.size()) << c.name;
      EXPECT_FALSE(out.composing) << c.name;
    }
  }
  EXPECT_EQ(app::chatCodePointCount(letters499 + flag), 501);
  // Within the limit the edit keeps its own selection and composing range.
  const ChatInputValue composing = typed(letters499 + emoji, 10, {{5, 9}});
  // The text is 501 units long but 500 code points, so a limit counted in units would cut it and
  // lose the caret and the composing range.
  EXPECT_EQ(app::limitChatInput(typed(QString()), composing), composing);
}

class ReasonFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chattest::registerWendleTypes();
    hostPath = chattest::writeReasonHost(dir.path());
  }

  // Entries of extra replace defaults of the same key, so a test can pass its own texts as well as
  // add properties.
  QQuickItem* load(const QVariantMap& extra = {}) {
    QVariantMap props{{"texts", chattest::englishTexts()}};
    props.insert(extra);
    return harness.load(QUrl::fromLocalFile(hostPath), props);
  }
  // Declared before the harness and so destroyed after it: the host file stays on disk for as long
  // as the window that loaded it exists.
  QTemporaryDir dir;
  QString hostPath;
  testsupport::QmlHarness harness{QSize(320, 200)};
};

TEST_F(ReasonFormTest, CountFocusAndButtons) {
  QQuickItem* list = load({{"wantsFocus", true}, {"initialReason", QString(399, 'x')}});
  ASSERT_TRUE(list) << harness.warningText().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("focusReports").toInt() == 1; }, 2000));
  // It scrolls itself into view, its end at the end of the viewport.
  QQuickItem* form = harness.item(QStringLiteral("reasonForm"));
  ASSERT_TRUE(form);
  // 200 is the height of the harness window and 4 the gap left under the form. A form ending at
  // 500 would have to give a contentY of 304.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return qAbs(list->property("contentY").toReal() - (form->y() + form->height() + 4 - 200)) <
               1;
      },
      3000))
      << list->property("contentY").toReal();
  QQuickItem* counter = harness.item(QStringLiteral("reasonCounterText"));
  ASSERT_TRUE(counter);
  EXPECT_FALSE(counter->isVisible()) << "nothing at 399";

  QQuickItem* field = harness.item(QStringLiteral("reasonField"));
  field->setProperty("text", QString(400, 'x'));
  EXPECT_TRUE(counter->isVisible());
  EXPECT_EQ(harness.text(QStringLiteral("reasonCounterText")), "400/500");
  EXPECT_EQ(list->property("lastEdit").toString().size(), 400);

  // The field is set past the limit in one step, as a paste would do it. The field, its caret, the
  // reported edit and the count must then agree on the 500 characters kept.
  field->setProperty("text", QString(650, 'y'));
  EXPECT_EQ(field->property("text").toString(), QString(500, 'y'));
  EXPECT_EQ(field->property("cursorPosition").toInt(), 500);
  EXPECT_EQ(list->property("lastEdit").toString(), QString(500, 'y'));
  EXPECT_EQ(harness.text(QStringLiteral("reasonCounterText")), "500/500");

  field->setProperty("text", QStringLiteral("Too vague about the refund"));
  ASSERT_TRUE(harness.click(QStringLiteral("reasonSend")));
  ASSERT_TRUE(harness.click(QStringLiteral("reasonSkip")));
  EXPECT_EQ(list->property("sends").toInt(), 1);
  EXPECT_EQ(list->property("skips").toInt(), 1);
  // Gives a second, queued focus report the chance to arrive before the count is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(list->property("focusReports").toInt(), 1) << "reported once";
  EXPECT_FALSE(field->hasActiveFocus()) << "the customer clicks into the field";
}

TEST_F(ReasonFormTest, WithoutTheMarkNothingIsReportedOrScrolled) {
  QQuickItem* list = load();
  ASSERT_TRUE(list);
  // Two rounds, because work queued during the first is not sure to run before the second. A late
  // report or scroll would otherwise be missed.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(list->property("focusReports").toInt(), 0);
  EXPECT_EQ(list->property("contentY").toReal(), 0);
}

}  // namespace
