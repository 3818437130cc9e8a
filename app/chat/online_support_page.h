#pragma once
// The page of the route "liveChatInApp" (OnlineSupportPage.qml): the app's page frame titled
// "online_support" around the chat component's page, set up for the user or the guest of now
// with the colours of the current brand theme.

#include "app/chat/wendle_core/chat_host.h"
#include "app/chat/wendle_core/chat_page_state.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>

namespace app {

class OnlineSupportPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(app::ChatSetup* setup READ setup NOTIFY setupChanged)
 public:
  explicit OnlineSupportPageState(QObject* parent = nullptr);
  ChatSetup* setup() const { return setup_; }

 Q_SIGNALS:
  void setupChanged();

 protected:
  void init() override;

 private:
  ChatSetup* setup_ = nullptr;
};

// What the chat component needs of the app: service images through the content folder's image
// cache, links through the link service under the link policy, and the desktop's pickers.
class AppChatHost : public ChatHost {
 public:
  AppChatHost();
  ~AppChatHost() override;
  QCoro::Task<std::optional<QImage>> loadImage(QString url) override;
  QCoro::Task<bool> openExternal(QString url) override;
  QCoro::Task<bool> openLink(QString link) override;
  ChatFilePicker& picker() override;

 private:
  std::unique_ptr<ChatFilePicker> picker_;
};

}  // namespace app
