#pragma once
// The HTTP client of the support chat. Requests go out through an ordinary HTTP client,
// except when the API host is a socket endpoint (API mode "zelt") and the request goes to
// that very host, or the URL's scheme is "tcp": then the request is packed into a message
// envelope, carried over the socket-message transport and the hub's answer is unpacked into
// an HTTP response. Either way the chat sees an HTTP response or the HTTP client's own
// failure (HttpClientError).

#include "http_client.h"
#include "socket_message.h"

#include "app/core/standin_services.h"

#include <QUrl>

#include <memory>

#include <qcoro/qcorotask.h>

namespace app {

// Whether a request to this URL is carried over the socket transport.
bool usesTunnelTransport(const QUrl& url);

class BackendTunnelAwareHttpClient : public TunnelAwareHttpClient {
 public:
  BackendTunnelAwareHttpClient();

  QCoro::Task<HttpResponse> send(HttpRequest request);
  void close();

  QCoro::Task<HttpResponse> sendInTunnel(HttpRequest request);
  // The envelope of a carried request; throws HttpClientError for a body that is not JSON.
  MessageEnvelope toEnvelope(const HttpRequest& request) const;
  // The response of a hub answer; throws HttpClientError for a failure or a refusal.
  HttpResponse toHttpResponse(const MessageReply& reply, const HttpRequest& request) const;

 private:
  std::shared_ptr<HttpClient> inner_;
};

// The client registered in the service locator (made on first use).
std::shared_ptr<BackendTunnelAwareHttpClient> tunnelAwareHttpClient();

}  // namespace app
