#pragma once
// The app side of the support chat: who the customer is, where the chat service is reached
// (chatBaseUrl), which customer token may go there, the metadata of connect, whether
// attachments are possible, and the component's colours per brand theme. buildChatConfig puts
// them together for the chat page of the route "liveChatInApp".

#include "app/chat/wendle_core/chat_config.h"
#include "app/core/json.h"
#include "app/core/models/user_record.h"

#include <QString>

#include <optional>

namespace app {

// What the chat base depends on, read afresh at every request.
struct ChatBaseFacts {
  bool viaProxy = false;  // the remote "wendle_via_proxy"
  QString apiMode;        // "zelt" for the socket-message transport
  QString chosenHost;     // the chosen API host, may be empty
  bool knownHub = false;  // the chosen host is one of the known hubs
  std::optional<QString> hubHttpDomain;
  std::optional<QString> knownHubHttpHost;
  QString serviceUrl;  // chatServiceUrl
};
// Through the backend's "/proxy/wendle" while the remote flag is on and a host is known (in
// the zelt mode the hub's HTTP domain, else a known hub's HTTP host, else the chosen host),
// else the chat service's own base.
QString chatBaseUrlFrom(const ChatBaseFacts& facts);

// Whether the customer's login token may go to a chat base: only to the production service
// or through the backend's proxy, over https (verified) or the API host's own socket
// transport. Anywhere else (the test service, plain http) the device id stands in for it.
bool chatBaseTakesLoginToken(const QString& base, const QString& productionUrl,
                             bool carriedBySocket);

// The customer: the uid, else the device id; the login token when there is one, else the
// device id; logged in, a guest (a record but not signed in) or logged out.
ChatCustomer chatCustomerFor(const UserRecord* user, bool signedIn, const QString& deviceId,
                             const QString& source);

// The connect metadata, in its order. With no current public IP the last known IP, ISP and
// ISP keyword stand in, all three together.
struct ChatMetadataFacts {
  QString brand, version, build, deviceId, channel, source;
  QString ip, isp, ispKeyword;
  QString lastIp, lastIsp, lastIspKeyword;
  QString detectedCountry;
};
Json chatMetadataFrom(const ChatMetadataFacts& facts);

// The chat colours of a brand theme ("tivara", "plenvik" or "quorvane"); the app theme's
// main colour and the resolved avatar asset fill their slots.
ChatTheme chatThemeFor(const QString& themeWord, const QColor& appColour, const QString& avatar);

}  // namespace app
