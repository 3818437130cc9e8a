#pragma once
// Where the backend's proxies are reached over HTTP when the API itself goes over the
// socket-message transport: the configured HTTP hub base, else a hub host that answered over
// HTTP.

#include <QString>

#include <optional>

namespace app {

// The remote "hub_http_domain" when it begins with "http", without trailing "/"; else none.
std::optional<QString> hubHttpDomain();
// An HTTP hub host: the one picked before while it is a known hub whose last probe answered
// over HTTP, else the fastest such known hub, else the fastest host probed over HTTP; kept
// for the process (none included).
std::optional<QString> pickHttpHubHost();
void resetHttpHubHostForTests();

}  // namespace app
