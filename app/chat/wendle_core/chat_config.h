#pragma once
// What the chat component is given by the app that hosts it: the customer, how the chat base
// and the customer token are found, the metadata, the HTTP client, whether attachments are
// possible, the support link, and the component's colours.

#include "chat_api.h"

#include <QColor>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct ChatCustomer {
  QString externalId;  // the user's uid, else the device id
  QString token;       // the login token where it may go, else the device id
  WendleLoginState loginState = WendleLoginState::loggedOut;
  QString name;
  QString email;
  QString device;
  QString platform = QStringLiteral("macos");
  QString brand;  // the install source word
  bool operator==(const ChatCustomer&) const = default;
};

struct ChatConfig {
  ChatCustomer customer;
  // The chat base (no trailing "/"), asked at each request.
  std::function<QString()> baseUrl;
  // The customer token for a customer (cached while valid).
  std::function<QCoro::Task<QString>(ChatCustomer)> tokenFetcher;
  // Forgets the cached token (after an HTTP 401).
  std::function<void()> onUnauthorized;
  QString language;  // "en" or "zh_hans"
  std::function<QCoro::Task<std::optional<Json>>()> metadataProvider;
  std::shared_ptr<ChatHttpClient> httpClient;
  // False where the chat base is carried by the socket-message transport.
  bool attachmentsEnabled = true;
  std::optional<QString> liveChatLink;
};

// The client configuration of a page: the users API under the chat base, the token of the
// configuration's customer, the identity of connect and the language up to its first "_".
ChatClientConfig chatClientConfigFrom(const ChatConfig& config);

// An error colour with its shades.
struct ChatSwatch {
  QColor main, shade100, shade200, shade400, shade700;
};

// The colours of the chat views, per brand theme.
struct ChatTheme {
  QColor surface;    // banners and cards
  QColor onSurface;  // text
  QColor fixed;
  QColor subtle;
  QColor accent;  // chosen controls, the customer's bubbles
  QColor onAccent;
  QColor panel;
  QColor white;
  QColor ink;
  QColor grey;
  QColor hint;
  ChatSwatch error;
  QColor divider;
  QColor secondaryAccent;  // taken from the app theme
  QColor shadow;
  QColor glass;
  QString avatar;  // the asset path of the avatar image
};

}  // namespace app
