// The support chat end to end, as a new user meets it: the real Plenvik (offscreen, driven
// through its automation socket) with the development stack and its chat service, in the
// user's arrangement. From the help menu's online support: the start prompt, the chat started,
// a text and its answer rated not helpful with a reason (the reason form, the last row, shown
// down to its buttons), the message menu of a right click and a reply, a document, a photo and
// a video sent (through the desktop file dialog; the list stays at its newest message), the
// list turned back to them by the mouse wheel once the answer came in below, the video page and
// the image viewer one after the other, the reply's quote jumping to the welcome, the
// reconnecting banner while polls fail, the session ended and rated; and the two error views,
// the service refusing the customer and the service out of reach until a retry.
// Screenshots of each step in build/test-output/e2e.chat.

#include "e2e_world.h"
#include "test_env.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRectF>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using e2e::control;
using e2e::readJson;

class ChatEndToEnd : public e2e::AppWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startArrangement(e2e::RunLab::Mode::User));
    chatControl =
        readJson(stackDir + "/devstack.json").value("chat").toObject().value("control").toString();
    ASSERT_FALSE(chatControl.isEmpty()) << "devstack.json names no chat control";
    // The files the customer picks, in the folder where the dialog opens (each picker shows
    // only its own kind).
    ASSERT_TRUE(picks.isValid());
    QImage photo(1200, 800, QImage::Format_RGB32);
    photo.fill(QColor(0x1E, 0x88, 0xE5));
    ASSERT_TRUE(photo.save(picks.filePath("screen.png")));
    QFile pdf(picks.filePath("Report.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
    pdf.write("%PDF-1.4\n% a customer's report\n");
    pdf.close();
    ASSERT_TRUE(QFile::copy(testsupport::sourceDir() + "/tests/app/chat/data/clip.webm",
                            picks.filePath("clip.webm")));
  }

  void chatShot(const QString& name) { shot(name, QStringLiteral("e2e.chat")); }

  QJsonObject ask(QJsonObject request) { return client.request(std::move(request)); }
  // The item stands still: its box has not changed for 150 ms (a list that is still laying out
  // after a row grew or shrank would move it from under the pointer).
  bool standsStill(const QString& within, const QString& name) {
    std::optional<QRectF> last;
    QElapsedTimer since;
    return testsupport::waitFor([&] {
      const QRectF now = boxOf(ask({{"cmd", "find"}, {"name", name}, {"within", within}}));
      if (!last || now != *last) {
        last = now;
        since.start();
        return false;
      }
      return since.elapsed() >= 150;
    });
  }
  bool clickIn(const QString& within, const QString& name) {
    standsStill(within, name);
    return ask({{"cmd", "click"}, {"name", name}, {"within", within}}).value("ok").toBool();
  }
  bool rightClickIn(const QString& within, const QString& name) {
    standsStill(within, name);
    return ask({{"cmd", "click"}, {"name", name}, {"within", within}, {"button", "right"}})
        .value("ok")
        .toBool();
  }
  int countOf(const QString& name) { return names().split(", ").count(name); }
  QString textIn(const QString& within, const QString& name) {
    return ask({{"cmd", "text"}, {"name", name}, {"within", within}}).value("text").toString();
  }
  // Some of it shows on screen (not only visible, but inside the window and its clips).
  bool onScreen(const QString& name) {
    return ask({{"cmd", "find"}, {"name", name}}).value("onScreen").toBool();
  }
  bool visibleIn(const QString& within, const QString& name) {
    return ask({{"cmd", "find"}, {"name", name}, {"within", within}}).value("visible").toBool();
  }
  QJsonValue propertyIn(const QString& within, const QString& name, const QString& property) {
    return ask({{"cmd", "property"}, {"name", name}, {"within", within}, {"property", property}})
        .value("value");
  }
  // An item's box in the window, and whether all of it lies inside the conversation list's
  // (what the customer sees of a row: not under the input bar, not above the list's top).
  QRectF boxOf(const QJsonObject& found) {
    return {found.value("x").toDouble(), found.value("y").toDouble(),
            found.value("width").toDouble(), found.value("height").toDouble()};
  }
  bool wholeInList(const QString& within, const QString& name) {
    const QJsonObject item = ask({{"cmd", "find"}, {"name", name}, {"within", within}});
    const QRectF list = boxOf(client.find("conversationList")).adjusted(-0.5, -0.5, 0.5, 0.5);
    return item.value("visible").toBool() && list.contains(boxOf(item));
  }
  std::string whereIs(const QString& within, const QString& name) {
    const QRectF item = boxOf(ask({{"cmd", "find"}, {"name", name}, {"within", within}}));
    const QRectF list = boxOf(client.find("conversationList"));
    return QStringLiteral("%1 %2..%3 in the list's %4..%5")
        .arg(name)
        .arg(item.top())
        .arg(item.bottom())
        .arg(list.top())
        .arg(list.bottom())
        .toStdString();
  }
  // The row of the message whose text starts with `prefix` (rows are named by message id),
  // of a message newer than `after`, waiting for it up to `timeoutMs`; empty when none came.
  QString rowWith(const QString& prefix, qint64 after = 0, int timeoutMs = 30000) {
    QString found;
    testsupport::waitFor(
        [&] {
          for (const QString& n : names().split(", "))
            if (n.startsWith("messageRow_") && idOf(n) > after &&
                textIn(n, "bubbleText").startsWith(prefix)) {
              found = n;
              return true;
            }
          return false;
        },
        timeoutMs);
    return found;
  }
  // The row that holds an item of that name; empty when none does.
  QString rowHolding(const QString& name) {
    for (const QString& n : names().split(", "))
      if (n.startsWith("messageRow_") && visibleIn(n, name)) return n;
    return {};
  }
  static qint64 idOf(const QString& row) {
    return row.mid(QStringLiteral("messageRow_").size()).toLongLong();
  }
  // Turns the mouse wheel over the conversation, a little at a time, towards the item until
  // all of it shows in the list (a click goes only to what shows).
  bool wheelIntoList(const QString& within, const QString& name) {
    return testsupport::waitFor(
        [&] {
          if (wholeInList(within, name)) return true;
          const QRectF item = boxOf(ask({{"cmd", "find"}, {"name", name}, {"within", within}}));
          const QRectF list = boxOf(client.find("conversationList"));
          ask({{"cmd", "wheel"},
               {"name", "conversationList"},
               {"dy", item.top() < list.top() ? 30 : -30}});
          return false;
        },
        20000);
  }
  // The list shows its newest rows: no jump button, within a few seconds of a change.
  bool atNewest() {
    return testsupport::waitFor([&] { return !client.visible("jumpToLatest"); }, 5000);
  }

  // The chat service's request log.
  QJsonArray requests() {
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest{QUrl(chatControl + "/control/requests")});
    testsupport::waitFor([&] { return reply->isFinished(); }, 10000);
    const QJsonArray log = QJsonDocument::fromJson(reply->readAll()).array();
    reply->deleteLater();
    return log;
  }
  // Waits until the service has answered a request of `op` with 2xx that `matches`.
  bool served(const QString& op, const std::function<bool(const QJsonObject&)>& matches) {
    return testsupport::waitFor(
        [&] {
          for (const QJsonValue& v : requests()) {
            const QJsonObject r = v.toObject();
            const int status = r.value("status").toInt();
            if (r.value("op").toString() == op && status >= 200 && status < 300 && matches(r))
              return true;
          }
          return false;
        },
        30000);
  }
  static bool sendsFile(const QJsonObject& r, const QString& suffix) {
    for (const QJsonValue& f : r.value("multipart").toObject().value("files").toArray())
      if (f.toObject().value("file_name").toString().endsWith(suffix)) return true;
    return false;
  }
  bool fault(const QJsonObject& f) { return control(chatControl + "/control/fault", f); }

  // Picks `file` through the attach sheet's entry: the file dialog opens in Plenvik's folder;
  // its row (rows are named by their index) is pressed once the dialog lists it, and Return
  // takes it once the dialog shows it chosen.
  void pick(const QString& entry, const QString& file) {
    // The sheet of the pick before has slid out (while it goes, it holds the presses).
    ASSERT_TRUE(testsupport::waitFor([&] { return !onScreen(entry); })) << names().toStdString();
    ASSERT_TRUE(client.click("attachButton")) << names().toStdString();
    // Pressed once it shows (the sheet slides in from below the window).
    ASSERT_TRUE(testsupport::waitFor([&] { return onScreen(entry); })) << names().toStdString();
    ASSERT_TRUE(client.click(entry));
    QString row;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          for (int i = 0; i < 4; ++i) {
            const QString name = QStringLiteral("fileDialogDelegate%1").arg(i);
            if (onScreen(name) && propertyIn({}, name, "file").toString().endsWith("/" + file)) {
              row = name;
              return true;
            }
          }
          return false;
        },
        10000))
        << names().toStdString();
    ASSERT_TRUE(client.click(row));
    ASSERT_TRUE(testsupport::waitFor([&] { return textIn({}, "fileNameTextField") == file; }))
        << "the dialog did not choose " << file.toStdString() << ": " << names().toStdString();
    ASSERT_TRUE(ask({{"cmd", "key"}, {"key", "Return"}}).value("ok").toBool());
    ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible(row); }))
        << "the dialog stays open: " << names().toStdString();
  }

  void openSupport() {
    if (!client.visible("helpMenuPage")) {
      ASSERT_TRUE(client.waitForVisible("nav_helpMenu")) << names().toStdString();
      ASSERT_TRUE(client.click("nav_helpMenu"));
    }
    ASSERT_TRUE(client.waitForVisible("helpItem_liveChat")) << names().toStdString();
    ASSERT_TRUE(client.click("helpItem_liveChat"));
    ASSERT_TRUE(client.waitForVisible("chatPage", 30000)) << names().toStdString();
  }

  QTemporaryDir picks;
  QString chatControl;
};

TEST_F(ChatEndToEnd, ANewUserTalksToSupportFromTheHelpMenu) {
  ASSERT_NO_FATAL_FAILURE(startApp(picks.path()));

  // Online support from the help menu: the service's start prompt.
  ASSERT_NO_FATAL_FAILURE(openSupport());
  ASSERT_TRUE(client.waitForVisible("startPromptCard", 30000)) << names().toStdString();
  EXPECT_EQ(client.text("startPromptText"),
            "Hello! Tap the button below to chat with our support team.");
  chatShot("start-prompt");

  // The chat starts with the assistant's welcome; a text gets the assistant's answer.
  ASSERT_TRUE(client.click("startChatButton"));
  ASSERT_TRUE(client.waitForVisible("composerField", 30000)) << names().toStdString();
  const QString welcome = rowWith("Hi, I am the Plenvik assistant");
  ASSERT_FALSE(welcome.isEmpty()) << names().toStdString();
  ASSERT_TRUE(client.type("composerField", "My connection drops every few minutes"));
  ASSERT_TRUE(client.click("sendButton"));
  ASSERT_TRUE(served("send", [](const QJsonObject& r) {
    return r.value("body").toObject().value("content").toString().startsWith("My connection");
  }));
  const QString answer = rowWith("Thanks for your message");
  ASSERT_FALSE(answer.isEmpty()) << names().toStdString();
  const QString answerId = answer.mid(QStringLiteral("messageRow_").size());
  EXPECT_TRUE(atNewest()) << "the list follows the answer";
  chatShot("conversation");

  // The answer rated not helpful: the reason form opens under its buttons, the last row, and
  // comes into view down to its buttons (not under the input bar), without taking the focus.
  ASSERT_TRUE(clickIn(answer, "rateNotHelpful")) << names().toStdString();
  ASSERT_TRUE(served("feedback", [&](const QJsonObject& r) {
    return r.value("path").toString().contains("/messages/" + answerId + "/") &&
           r.value("body").toObject().value("rating").toString() == "down";
  }));
  ASSERT_TRUE(testsupport::waitFor([&] { return visibleIn(answer, "reasonField"); }))
      << names().toStdString();
  EXPECT_TRUE(testsupport::waitFor([&] { return wholeInList(answer, "reasonSend"); }, 5000))
      << whereIs(answer, "reasonSend");
  EXPECT_TRUE(wholeInList(answer, "reasonSkip")) << whereIs(answer, "reasonSkip");
  EXPECT_FALSE(propertyIn(answer, "reasonField", "activeFocus").toBool());
  ASSERT_TRUE(ask({{"cmd", "type"},
                   {"name", "reasonField"},
                   {"within", answer},
                   {"text", "It did not help"}})
                  .value("ok")
                  .toBool());
  EXPECT_EQ(textIn(answer, "reasonField"), "It did not help");
  chatShot("reason-form");
  // Sent, the reason goes with the rating and the form closes.
  ASSERT_TRUE(clickIn(answer, "reasonSend"));
  ASSERT_TRUE(served("feedback", [&](const QJsonObject& r) {
    const QJsonObject body = r.value("body").toObject();
    return r.value("path").toString().contains("/messages/" + answerId + "/") &&
           body.value("rating").toString() == "down" &&
           body.value("reason").toString() == "It did not help";
  }));
  EXPECT_TRUE(testsupport::waitFor([&] { return !visibleIn(answer, "reasonField"); }))
      << names().toStdString();

  // A right click on the welcome: the message's menu (copy and reply; nothing is selected).
  ASSERT_TRUE(rightClickIn(welcome, "bubbleText"));
  ASSERT_TRUE(client.waitForVisible("messageMenuOverlay", 5000)) << names().toStdString();
  ASSERT_TRUE(client.waitForVisible("wendle_reply_btn", 5000)) << names().toStdString();
  EXPECT_TRUE(client.visible("wendle_copy_all_btn"));
  EXPECT_FALSE(client.visible("wendle_copy_selection_btn"));
  chatShot("menu");
  // Escape closes it; the reply entry puts the welcome above the field.
  ASSERT_TRUE(ask({{"cmd", "key"}, {"key", "Escape"}}).value("ok").toBool());
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("messageMenuOverlay"); }))
      << names().toStdString();
  ASSERT_TRUE(rightClickIn(welcome, "bubbleText"));
  ASSERT_TRUE(client.waitForVisible("wendle_reply_btn", 5000)) << names().toStdString();
  // Once its opening transition is over and its entries are laid out.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return propertyIn({}, "messageMenuOverlay", "menuOpened").toBool() &&
           onScreen("wendle_reply_btn");
  }));
  ASSERT_TRUE(client.click("wendle_reply_btn"));
  ASSERT_TRUE(client.waitForVisible("replyPreview")) << names().toStdString();
  EXPECT_TRUE(testsupport::waitFor([&] { return !client.visible("messageMenuOverlay"); }));
  EXPECT_TRUE(textIn("replyPreview", "quoteSnippet").startsWith("Hi, I am the Plenvik assistant"))
      << textIn("replyPreview", "quoteSnippet").toStdString();
  ASSERT_TRUE(client.type("composerField", "Where do I find the app's log?"));
  chatShot("reply-preview");
  ASSERT_TRUE(client.click("sendButton"));
  ASSERT_TRUE(served("send", [&](const QJsonObject& r) {
    const QJsonObject body = r.value("body").toObject();
    return body.value("content").toString().startsWith("Where do I find") &&
           body.value("reply_to_message_id").toInteger() == idOf(welcome);
  }));
  const QString reply = rowWith("Where do I find");
  ASSERT_FALSE(reply.isEmpty()) << names().toStdString();
  EXPECT_TRUE(testsupport::waitFor([&] { return visibleIn(reply, "quotePreview"); }));
  EXPECT_FALSE(client.visible("replyPreview")) << "the reply target goes with the send";
  // A tap on the reply's quote brings the welcome to the upper part of the list and highlights
  // it for a moment.
  ASSERT_TRUE(clickIn(reply, "quotePreview"));
  // The scroll ends with the welcome's row at 30 % of the list's height, or with the list at
  // its start when the welcome is too near it for that.
  ASSERT_TRUE(testsupport::waitFor([&] {
    if (!propertyIn(welcome, "messageBubble", "highlighted").toBool() ||
        !wholeInList(welcome, "bubbleText"))
      return false;
    const QRectF row = boxOf(client.find(welcome));
    const QRectF list = boxOf(client.find("conversationList"));
    const double start = propertyIn({}, "conversationList", "originY").toDouble() -
                         propertyIn({}, "conversationList", "topMargin").toDouble();
    return qAbs(row.top() - list.top() - 0.3 * list.height()) < 2 ||
           propertyIn({}, "conversationList", "contentY").toDouble() <= start + 0.5;
  })) << whereIs(welcome, "bubbleText");
  chatShot("highlight");
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return !propertyIn(welcome, "messageBubble", "highlighted").toBool(); }, 5000))
      << "the highlight goes after a moment";
  if (client.visible("jumpToLatest")) {
    ASSERT_TRUE(client.click("jumpToLatest"));
  }
  EXPECT_TRUE(atNewest());

  // A document: pending above the field, then sent as a file of the message.
  ASSERT_NO_FATAL_FAILURE(pick("attachDocument", "Report.pdf"));
  ASSERT_TRUE(client.waitForVisible("pending_0")) << names().toStdString();
  chatShot("pending-document");
  ASSERT_TRUE(client.click("sendButton"));
  ASSERT_TRUE(served("send", [](const QJsonObject& r) { return sendsFile(r, "Report.pdf"); }));
  ASSERT_TRUE(client.waitForVisible("fileAttachment", 30000)) << names().toStdString();
  EXPECT_EQ(client.text("fileName"), "Report.pdf");
  EXPECT_TRUE(atNewest()) << "the list follows the customer's own message";

  // A photo (sent as a smaller JPEG copy) and a video in one message.
  ASSERT_NO_FATAL_FAILURE(pick("attachGallery", "screen.png"));
  ASSERT_TRUE(client.waitForVisible("pending_0")) << names().toStdString();
  ASSERT_NO_FATAL_FAILURE(pick("attachVideo", "clip.webm"));
  ASSERT_TRUE(client.waitForVisible("pending_1")) << names().toStdString();
  chatShot("pending-strip");
  ASSERT_TRUE(client.click("sendButton"));
  ASSERT_TRUE(served("send", [](const QJsonObject& r) {
    return sendsFile(r, ".jpg") && sendsFile(r, "clip.webm");
  }));
  ASSERT_TRUE(client.waitForVisible("attachment_video", 30000)) << names().toStdString();
  const QString photoRow = rowHolding("attachment_video");
  ASSERT_FALSE(photoRow.isEmpty()) << names().toStdString();
  // The photo's row grows as the image comes in; the list stays at its end.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        // The status as its number or its name (Ready).
        const QJsonValue status = propertyIn(photoRow, "attachmentImage", "status");
        return status.toString() == "Ready" || status.toInt(-1) == 1;
      },
      30000))
      << names().toStdString();
  EXPECT_TRUE(atNewest()) << "the list follows the customer's own message as it grows";
  chatShot("attachments");
  // The support team answers below it; the list follows, and the photo and the video go up out
  // of view. The customer turns the wheel back to them.
  ASSERT_FALSE(rowWith("Hello, this is the support team", idOf(photoRow)).isEmpty())
      << names().toStdString();
  EXPECT_TRUE(atNewest()) << "the list follows the answer";

  // The video on its page: it plays (its progress moves), pauses, and the back control returns
  // to the chat as it was; the image viewer follows it.
  ASSERT_TRUE(wheelIntoList(photoRow, "videoAttachment")) << whereIs(photoRow, "videoAttachment");
  ASSERT_TRUE(clickIn(photoRow, "videoAttachment"));
  ASSERT_TRUE(client.waitForVisible("videoPlayerPage", 10000)) << names().toStdString();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return propertyIn({}, "videoProgress", "fraction").toDouble() > 0; }, 30000))
      << names().toStdString();
  chatShot("video-page");
  ASSERT_TRUE(client.click("videoPlayPause"));
  EXPECT_TRUE(testsupport::waitFor([&] {
    return !propertyIn({}, "videoPlayerPage", "playing").toBool();
  })) << "paused";
  ASSERT_TRUE(client.click("videoBack"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("videoPlayerPage"); }))
      << names().toStdString();
  ASSERT_TRUE(client.waitForVisible("composerField")) << names().toStdString();
  EXPECT_TRUE(client.visible("chatPage"));

  // The photo in the image viewer.
  ASSERT_TRUE(wheelIntoList(photoRow, "attachmentImage")) << whereIs(photoRow, "attachmentImage");
  ASSERT_TRUE(clickIn(photoRow, "attachmentImage"));
  ASSERT_TRUE(client.waitForVisible("imageViewerPage")) << names().toStdString();
  ASSERT_TRUE(testsupport::waitFor([&] {
    // The status as its number or its name (Ready).
    const QJsonValue status =
        ask({{"cmd", "property"}, {"name", "viewerImage"}, {"property", "status"}}).value("value");
    return status.toString() == "Ready" || status.toInt(-1) == 1;
  })) << names().toStdString();
  chatShot("image-viewer");
  ASSERT_TRUE(client.click("imageViewerClose"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("imageViewerPage"); }))
      << names().toStdString();
  ASSERT_TRUE(client.waitForVisible("composerField")) << names().toStdString();
  EXPECT_TRUE(client.visible("chatPage"));
  // Back at the newest message (the wheel took the list away from it).
  if (client.visible("jumpToLatest")) {
    ASSERT_TRUE(client.click("jumpToLatest"));
  }
  EXPECT_TRUE(atNewest());

  // Polls that fail five times in a row: the reconnecting banner until one passes again.
  ASSERT_TRUE(fault({{"kind", "status"}, {"status", 503}, {"op", "poll"}, {"times", -1}}));
  ASSERT_TRUE(client.waitForVisible("reconnectingBanner", 90000)) << names().toStdString();
  chatShot("reconnecting");
  ASSERT_TRUE(fault({{"kind", "none"}}));
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("reconnectingBanner"); }, 90000));

  // The session ended: the header says so, the attach button goes, and the closed row comes in
  // at the end with the session's rating, which the customer gives.
  ASSERT_TRUE(client.click("endSessionButton"));
  ASSERT_TRUE(served("end-session", [](const QJsonObject&) { return true; }));
  ASSERT_TRUE(client.waitForText(
      "chatHeaderSubtitle", [](const QString& t) { return t == "Session ended"; }, 30000))
      << client.text("chatHeaderSubtitle").toStdString();
  EXPECT_FALSE(client.visible("attachButton"));
  ASSERT_TRUE(client.waitForVisible("sessionClosedRow", 30000)) << names().toStdString();
  EXPECT_TRUE(atNewest()) << "the list follows the closed row";
  ASSERT_TRUE(testsupport::waitFor([&] { return wholeInList("sessionClosedRow", "rateHelpful"); }))
      << whereIs("sessionClosedRow", "rateHelpful");
  ASSERT_TRUE(clickIn("sessionClosedRow", "rateHelpful"));
  ASSERT_TRUE(served("feedback", [](const QJsonObject& r) {
    return r.value("path").toString().contains("/sessions/") &&
           r.value("body").toObject().value("rating").toString() == "up";
  }));
  EXPECT_TRUE(client.waitForText(
      "ratingPrompt", [](const QString& t) { return t.startsWith("Thank"); }, 10000))
      << client.text("ratingPrompt").toStdString();
  chatShot("closed-session");
}

// The two error views as the customer meets them, when the chat starts: the service refuses
// the customer (a lasting error: its text and, with no live chat link configured, no button),
// then, opened again, the service is out of reach (retry), and a retry once it answers again
// opens the conversation.
TEST_F(ChatEndToEnd, TheErrorViewsTellARefusalFromAServiceOutOfReach) {
  ASSERT_NO_FATAL_FAILURE(startApp(picks.path()));
  auto startFails = [&] {
    ASSERT_NO_FATAL_FAILURE(openSupport());
    ASSERT_TRUE(client.waitForVisible("startChatButton", 30000)) << names().toStdString();
    ASSERT_TRUE(client.click("startChatButton"));
    ASSERT_TRUE(client.waitForVisible("chatErrorView", 30000)) << names().toStdString();
  };

  ASSERT_TRUE(fault({{"kind", "blocked"}, {"op", "connect"}, {"times", -1}}));
  ASSERT_NO_FATAL_FAILURE(startFails());
  const QString refused = client.text("chatErrorText");
  EXPECT_FALSE(refused.isEmpty());
  EXPECT_FALSE(client.visible("chatRetryButton"));
  EXPECT_FALSE(client.visible("chatSupportButton"));
  chatShot("error-permanent");

  ASSERT_TRUE(client.click("pageBack"));
  ASSERT_TRUE(testsupport::waitFor([&] { return !client.visible("chatPage"); }))
      << names().toStdString();
  ASSERT_TRUE(fault({{"kind", "none"}}));
  ASSERT_TRUE(fault({{"kind", "status"}, {"status", 503}, {"op", "connect"}, {"times", -1}}));
  ASSERT_NO_FATAL_FAILURE(startFails());
  ASSERT_TRUE(client.waitForVisible("chatRetryButton")) << names().toStdString();
  EXPECT_NE(client.text("chatErrorText"), refused);
  chatShot("error-retry");

  ASSERT_TRUE(fault({{"kind", "none"}}));
  ASSERT_TRUE(client.click("chatRetryButton"));
  ASSERT_TRUE(client.waitForVisible("composerField", 30000)) << names().toStdString();
}

}  // namespace
