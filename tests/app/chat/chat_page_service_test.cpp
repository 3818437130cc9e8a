// The chat page in the QML harness against the development stack's chat service, set up as the
// page of "liveChatInApp" sets it up: start the chat, send a text, a photo and a document, see
// the service's image loaded over https through the app's image cache, reply to a message, rate
// an answer down with a reason, end the session and rate it.

#include "chat_page_world.h"
#include "chat_service_world.h"

#include "app/chat/wendle_core/chat_image.h"
#include "app/shell/shell.h"
#include "app/shell/theme.h"

#include <QElapsedTimer>

namespace chattest {
namespace {

using app::Milliseconds;

class ChatPageService : public ChatServiceWorld {
 protected:
  void SetUp() override {
    ChatServiceWorld::SetUp();
    app::registerShell(app::ServiceLocator::instance());
    app::registerChatViews();
    app::applyBrandTheme(QStringLiteral("quorvane"));
    hostPath = dir.filePath(QStringLiteral("PageHost.qml"));
    QFile f(hostPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kPageHost);
  }
  void TearDown() override {
    harness.reset();
    app::OverlayLayer::instance().clear();
    app::VirtualClock::drainEvents();
    delete setup;
    ChatServiceWorld::TearDown();
  }
  app::ChatPageState* page() {
    return harness->root()->property("pageState").value<app::ChatPageState*>();
  }
  // Polls come as virtual time moves, a poll interval each half second of real time (so that
  // an exchange of the real sockets never runs out of its virtual time); the service's replies
  // come in real time.
  bool until(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeoutMs) {
      const bool met = testsupport::waitFor(
          [&] {
            harness->capture();
            app::VirtualClock::drainEvents();
            return condition();
          },
          500);
      if (met) return true;
      clock->advance(Milliseconds(5000));
    }
    return false;
  }
  const app::ChatViewItem* lastOf(const char* author) {
    const auto& items = page()->controller()->items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->authorType == QLatin1String(author)) return &*it;
    return nullptr;
  }

  QTemporaryDir dir;
  QString hostPath;
  app::ChatSetup* setup = nullptr;
  std::unique_ptr<testsupport::QmlHarness> harness;
};

const ChatRoute kDirect[] = {{"Direct", "3", false}};
INSTANTIATE_TEST_SUITE_P(Routes, ChatPageService, ::testing::ValuesIn(kDirect), routeName);

TEST_P(ChatPageService, ACustomerTalksToSupportOnThePage) {
  app::ChatConfig config = app::buildChatConfig();
  config.customer = customer();
  ASSERT_TRUE(config.attachmentsEnabled);
  setup = new app::ChatSetup(config, app::currentChatTheme());
  harness = std::make_unique<testsupport::QmlHarness>();
  ASSERT_TRUE(harness->load(QUrl::fromLocalFile(hostPath), {{"setup", QVariant::fromValue(setup)}}))
      << harness->warningText().toStdString();
  ASSERT_TRUE(until([&] { return page()->body() == "startPrompt"; }));
  harness->savePng(QStringLiteral("app.chat"), QStringLiteral("simulator-start-prompt"));
  page()->startChat();
  ASSERT_TRUE(until([&] { return lastOf("ai"); })) << "the welcome";

  // A text, answered by the script.
  page()->composerEdited(QStringLiteral("My connection drops every evening"));
  page()->send();
  ASSERT_TRUE(until([&] {
    const auto* ai = lastOf("ai");
    return ai && ai->text.contains("My connection drops every evening");
  }));

  // A photo and a document: their local copies while they go, the service's afterwards.
  const QString photo = dir.filePath(QStringLiteral("screen.png"));
  QImage picture(300, 200, QImage::Format_RGB32);
  picture.fill(QColor(0x0E, 0xBA, 0x6C));
  ASSERT_TRUE(picture.save(photo));
  const QString pdf = dir.filePath(QStringLiteral("log.pdf"));
  {
    QFile f(pdf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4 a log");
  }
  page()->addAttachment({photo, QStringLiteral("screen.png")}, app::AttachmentType::image);
  page()->addAttachment({pdf, QStringLiteral("log.pdf")}, app::AttachmentType::file);
  page()->composerEdited(QStringLiteral("Screenshot and log"));
  page()->send();
  ASSERT_TRUE(until([&] {
    const auto* mine = lastOf("customer");
    return mine && mine->attachments.size() == 2 && mine->attachments[0].id > 0;
  }));
  const auto* mine = lastOf("customer");
  EXPECT_TRUE(mine->attachments[0].fileUrl.startsWith("https://")) << "served over https";
  EXPECT_EQ(mine->attachments[1].fileName, "log.pdf");
  // The service's image comes through the app's image cache, with the stack's trusted root.
  page()->scrollToNewest();
  ASSERT_TRUE(until([&] {
    std::function<bool(QQuickItem*)> ready = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String("attachmentImage") &&
          item->property("source").toString().startsWith("https://") &&
          item->property("status").toInt() == int(app::ChatImage::Status::Ready))
        return true;
      for (QQuickItem* child : item->childItems())
        if (ready(child)) return true;
      return false;
    };
    return ready(harness->window().contentItem());
  }));

  // A reply to the AI's answer; its echo carries the quote.
  const QString aiId = lastOf("ai")->id;
  page()->replyTo(aiId);
  ASSERT_TRUE(page()->replyTarget());
  page()->composerEdited(QStringLiteral("Still the same"));
  page()->send();
  ASSERT_TRUE(until([&] {
    const auto* reply = lastOf("customer");
    return reply && reply->id.toLongLong() > 0 && reply->quote &&
           QString::number(reply->quote->id) == aiId;
  }));

  // Not helpful, with a reason.
  const auto* answer = lastOf("ai");
  ASSERT_TRUE(answer && answer->feedbackTarget);
  const qint64 answerId = answer->feedbackTarget->id;
  page()->rate(answerId, false, QStringLiteral("down"));
  page()->setFeedbackReason(answerId, false, QStringLiteral("Did not help with the drops"));
  page()->submitFeedbackReason(answerId, false);
  ASSERT_TRUE(until([&] {
    for (const Json& e : entries("feedback"))
      if (e["path"].get<std::string>().find("/messages/") != std::string::npos &&
          e["body"].is_object() && e["body"].value("reason", "") == "Did not help with the drops")
        return true;
    return false;
  })) << chatLog().dump();
  harness->savePng(QStringLiteral("app.chat"), QStringLiteral("simulator-conversation"));

  // The end of the session, then its rating.
  page()->endSession();
  ASSERT_TRUE(until([&] { return page()->sessionEnded(); }));
  const auto views = page()->controller()->sessionViewList();
  ASSERT_FALSE(views.empty());
  ASSERT_TRUE(views.back().hasCustomerMessages);
  page()->rate(views.back().sessionId, true, QStringLiteral("up"));
  ASSERT_TRUE(until([&] {
    for (const Json& e : entries("feedback"))
      if (e["path"].get<std::string>().find("/sessions/") != std::string::npos) return true;
    return false;
  })) << chatLog().dump();
  const QString thanks = app::chatText(app::readChatStrings(QStringLiteral("en")),
                                       QStringLiteral("wendle_feedback_thanks_msg"));
  std::function<bool(QQuickItem*)> thanked = [&](QQuickItem* item) {
    if (!item->isVisible()) return false;
    if (item->objectName() == QLatin1String("ratingPrompt") &&
        item->property("text").toString() == thanks)
      return true;
    for (QQuickItem* child : item->childItems())
      if (thanked(child)) return true;
    return false;
  };
  page()->scrollToNewest();
  ASSERT_TRUE(until([&] { return thanked(harness->window().contentItem()); }));
  harness->savePng(QStringLiteral("app.chat"), QStringLiteral("simulator-closed"));
}

}  // namespace
}  // namespace chattest
