#include "online_support_page.h"

#include "chat.h"

#include "app/chat/wendle_core/chat_picker.h"
#include "app/content/web/image_cache.h"
#include "app/shell/shell_services.h"

namespace app {

OnlineSupportPageState::OnlineSupportPageState(QObject* parent) : ScreenState(parent) {}

void OnlineSupportPageState::init() {
  // Built anew for each page: the customer, the chat base and the flags of now.
  setup_ = new ChatSetup(buildChatConfig(), currentChatTheme(), this);
  Q_EMIT setupChanged();
}

AppChatHost::AppChatHost() : picker_(std::make_unique<DesktopChatFilePicker>()) {}
AppChatHost::~AppChatHost() = default;

QCoro::Task<std::optional<QImage>> AppChatHost::loadImage(QString url) {
  std::optional<QImage> image = co_await networkImageCache().load(std::move(url));
  co_return image;
}

QCoro::Task<bool> AppChatHost::openExternal(QString url) {
  LinkOptions options;
  // Opened as it came: a service's address gets none of the user's values.
  options.raw = true;
  const bool opened = co_await linkService().openLinkWithEvent(std::move(url), options);
  co_return opened;
}

QCoro::Task<bool> AppChatHost::openLink(QString link) {
  // The same address as the help menu's entry of the same setting.
  LinkOptions options;
  const bool opened = co_await linkService().openLinkWithEvent(std::move(link), options);
  co_return opened;
}

ChatFilePicker& AppChatHost::picker() { return *picker_; }

}  // namespace app
